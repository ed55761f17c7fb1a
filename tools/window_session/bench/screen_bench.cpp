// What the user sees: the viewer's real window against the test host sending
// stamped pictures, the window's pixels sampled about every millisecond.
// Prints, per size and rate, pictures seen per second, the share of pictures
// never seen and host-made -> seen on screen (median, p95).
//   screen_bench [seconds per run] [WxH@FPS ...]     (needs $DISPLAY)
//   screen_bench --first N [WxH@FPS ...]   N first connects of fresh viewers
//                                          each: Connect -> each step -> first picture
// Default runs: 1280x720@30 1280x720@60 1920x1080@30 1920x1080@60. First it
// prints what page faults on fresh shared memory cost here.
// The anchor, measured in the same run right after each viewer run: the
// browser (NORBE_ANCHOR_BROWSER, default /usr/bin/chromium; "none" to skip)
// receiving the same stream with its own WebRTC stack into a <video> of the
// same size on the same display. The browser gathers no loopback candidates:
// for the anchor run the benchmark outside a loopback-only namespace (the
// traffic still stays on this machine).
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/window_session/bench/screen_measure.hpp"

using namespace norbe::window_session;

namespace {

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// What this machine's page faults cost on fresh shared memory: a web view
// painting without layers puts every update into a new shared bitmap, which
// the web process writes and the UI process reads once.
void print_fresh_shared_memory_cost() {
  const std::size_t length = std::size_t(2) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  double write_s = 0, read_s = 0;
  int done = 0;
  for (int round = 0; round < 50; ++round) {
    const int fd = memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0) break;
    if (ftruncate(fd, off_t(length)) != 0) {
      close(fd);
      break;
    }
    auto* w = static_cast<volatile char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    auto* r = static_cast<volatile char*>(mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (w == MAP_FAILED || r == MAP_FAILED) {
      if (w != MAP_FAILED) munmap(const_cast<char*>(w), length);
      if (r != MAP_FAILED) munmap(const_cast<char*>(r), length);
      break;
    }
    double t0 = seconds_now();
    for (std::size_t i = 0; i < length; i += std::size_t(page)) w[i] = 1;
    write_s += seconds_now() - t0;
    char sum = 0;
    t0 = seconds_now();
    for (std::size_t i = 0; i < length; i += std::size_t(page)) sum = char(sum + r[i]);
    read_s += seconds_now() - t0;
    (void)sum;
    munmap(const_cast<char*>(w), length);
    munmap(const_cast<char*>(r), length);
    ++done;
  }
  if (done == 0) return;
  std::printf("this machine: page faults on fresh shared memory cost %.2f ms per MiB written, %.2f ms per MiB read\n",
              write_s * 1e3 / done / 2, read_s * 1e3 / done / 2);
}

}  // namespace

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
  print_fresh_shared_memory_cost();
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
