#pragma once
// One on-screen measurement: a fresh viewer, a session with the test host
// sending stamped pictures, the window sampled for a while.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norbe::window_session {

struct RunSpec {
  int width = 1280, height = 720, fps = 30;
};

struct Measurement {
  double secs = 0;         // measured span
  std::uint64_t made = 0;  // pictures the host made in it
  std::uint64_t seen = 0;  // of those, seen on the screen
  double seen_per_s = 0;
  double never_seen = 0;                              // share of `made`
  double made_to_seen_p50 = 0, made_to_seen_p95 = 0;  // ms
  double samples_per_s = 0;
  double connect_to_first_ms = 0;  // Connect pressed -> first picture on the window
};

// Runs one session of `secs` measured seconds (after 2 s of warm-up) with the
// viewer, or with `anchor_browser` showing the same stream in its own receiver.
std::optional<Measurement> measure_viewer(const RunSpec& run, double secs, std::string* why,
                                          const std::string& anchor_browser = {});
void print_measurement(const char* what, const RunSpec& run, const Measurement& m);

// The first connect of a fresh viewer: when each step of it was logged, and
// when the first picture was on the window, in ms after Connect was pressed
// (-1: not seen).
struct FirstConnect {
  std::vector<std::pair<std::string, double>> steps;
  double first_picture_ms = -1;
};
std::optional<FirstConnect> measure_first_connect(const RunSpec& run, std::string* why);
// Medians over the given first connects, one line per step.
void print_first_connects(const RunSpec& run, const std::vector<FirstConnect>& runs);

}  // namespace norbe::window_session
