// What the user sees: the viewer's real window against the test host sending
// stamped pictures, the window's pixels sampled about every millisecond.
// Prints, per size and rate, pictures seen per second, the share of pictures
// never seen and host-made -> seen on screen (median, p95).
//   screen_bench [seconds per run] [WxH@FPS ...]     (needs $DISPLAY)
//   screen_bench --first N [WxH@FPS ...]   N first connects of fresh viewers
//                                          each: Connect -> each step -> first picture
// Default runs: 1280x720@30 1280x720@60 1920x1080@30 1920x1080@60.
// The anchor, measured in the same run right after each viewer run: the
// browser (NORBE_ANCHOR_BROWSER, default /usr/bin/chromium; "none" to skip)
// receiving the same stream with its own WebRTC stack into a <video> of the
// same size on the same display. The browser gathers no loopback candidates:
// for the anchor run the benchmark outside a loopback-only namespace (the
// traffic still stays on this machine).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/window_session/bench/screen_measure.hpp"

using namespace norbe::window_session;

int main(int argc, char** argv) {
  double secs = 10;
  int first_connects = 0;
  std::vector<RunSpec> runs;
  for (int i = 1; i < argc; ++i) {
    RunSpec r;
    if (std::string(argv[i]) == "--first" && i + 1 < argc) first_connects = std::max(1, std::atoi(argv[++i]));
    else if (std::sscanf(argv[i], "%dx%d@%d", &r.width, &r.height, &r.fps) == 3) runs.push_back(r);
    else secs = std::max(1.0, std::atof(argv[i]));
  }
  if (first_connects > 0) {
    if (runs.empty()) runs = {{1280, 720, 30}, {1920, 1080, 30}};
    int failed = 0;
    for (const auto& r : runs) {
      std::vector<FirstConnect> done;
      for (int k = 0; k < first_connects; ++k) {
        std::string why;
        if (auto fc = measure_first_connect(r, &why)) done.push_back(std::move(*fc));
        else {
          std::printf("%dx%d@%d: first connect not measured: %s\n", r.width, r.height, r.fps, why.c_str());
          ++failed;
        }
      }
      print_first_connects(r, done);
      std::fflush(stdout);
    }
    return failed ? 1 : 0;
  }
  if (runs.empty()) runs = {{1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};
  std::string anchor = "/usr/bin/chromium";
  if (const char* a = std::getenv("NORBE_ANCHOR_BROWSER"); a && *a) anchor = a;
  if (anchor == "none" || access(anchor.c_str(), X_OK) != 0) anchor.clear();
  int failed = 0;
  for (const auto& r : runs) {
    std::string why;
    auto m = measure_viewer(r, secs, &why);
    if (!m) {
      std::printf("%dx%d@%d: not measured: %s\n", r.width, r.height, r.fps, why.c_str());
      ++failed;
      continue;
    }
    print_measurement("viewer", r, *m);
    std::fflush(stdout);
    if (anchor.empty()) continue;
    auto a = measure_viewer(r, secs, &why, anchor);
    if (!a) {
      std::printf("anchor   %dx%d@%d: not measured: %s\n", r.width, r.height, r.fps, why.c_str());
      continue;
    }
    print_measurement("anchor", r, *a);
    std::printf("ratio    viewer/anchor: pictures seen %.2f, made->seen p50 %.2f\n", m->seen_per_s / a->seen_per_s,
                m->made_to_seen_p50 / a->made_to_seen_p50);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
