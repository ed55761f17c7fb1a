// What the user sees: the viewer's real window against the test host sending
// stamped pictures, the window's pixels sampled about every millisecond.
// Prints, per size and rate, pictures seen per second, the share of pictures
// never seen and host-made -> seen on screen (median, p95).
//   screen_bench [seconds per run] [WxH@FPS ...]     (needs $DISPLAY)
// Default runs: 1280x720@30 1280x720@60 1920x1080@30 1920x1080@60.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/window_session/bench/screen_measure.hpp"

using namespace norbe::window_session;

int main(int argc, char** argv) {
  double secs = 10;
  std::vector<RunSpec> runs;
  for (int i = 1; i < argc; ++i) {
    RunSpec r;
    if (std::sscanf(argv[i], "%dx%d@%d", &r.width, &r.height, &r.fps) == 3) runs.push_back(r);
    else secs = std::max(1.0, std::atof(argv[i]));
  }
  if (runs.empty()) runs = {{1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};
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
  }
  return failed ? 1 : 0;
}
