/*
 * Measures how the viewer's window shows the test host's stamped video, and how long a first
 * connect takes. start_session builds a WindowSession, starts the viewer or the anchor browser,
 * sends the connect form and waits for the first stamped picture on screen. measure_viewer runs a
 * StampSampler over the located picture between two reads of the host's frame counter, then turns
 * what was seen into rates and latency percentiles. measure_first_connect times each known log
 * step of one connect against the moment Connect was pressed. The print functions reduce such
 * results to one line, or to medians per step.
 */
#include "tools/window_session/bench/screen_measure.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tools/window_session/window_session.hpp"

namespace norbe::window_session {
namespace stamp = test_host::stamp;
using namespace std::chrono_literals;

namespace {
// Takes the vector by value so it can sort a copy. The index is floor(p*n), clamped to the last
// element; with 10 values, p=0.5 picks index 5 and p=0.95 picks index 9. An empty input gives -1,
// which the printers then show as is.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// A fresh viewer (or the anchor browser), connected, its first picture on the window.
std::unique_ptr<WindowSession> start_session(const RunSpec& run, std::string* why,
                                             const std::string& anchor_browser = {}) {
  SessionConfig cfg;
  cfg.anchor_browser = anchor_browser;
  cfg.width = run.width;
  cfg.height = run.height;
  cfg.fps = run.fps;
  auto s = std::make_unique<WindowSession>(cfg);
  if (!s->start_viewer(why)) return nullptr;
  if (!s->connect()) {
    if (why) *why = "the connect form was not sent";
    return nullptr;
  }
  if (!s->wait_video(30s, why)) return nullptr;
  return s;
}
}  // namespace

std::optional<Measurement> measure_viewer(const RunSpec& run, double secs, std::string* why,
                                          const std::string& anchor_browser) {
  // Any failed stage returns null with `why` set by that stage.
  auto session = start_session(run, why, anchor_browser);
  if (!session) return std::nullopt;
  WindowSession& s = *session;
  Measurement m;
  // Both times come from the same clock: the press inside the form fill, and the moment wait_video
  // found the picture.
  m.connect_to_first_ms = s.first_picture_ms() - s.connect_pressed_ms();
  // This 2 s pause keeps the first seconds after the picture appears out of the measured span.
  std::this_thread::sleep_for(2s);
  StampSampler sampler(s.screen(), *s.picture(), run.width, run.height);
  sampler.start();
  // Frames are counted as made if their number falls in (made0, made1], and only sampled frames in
  // that range are kept.
  const std::uint64_t made0 = s.host().frames_made();
  const double t0 = stamp::now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(int(secs * 1000)));
  const std::uint64_t made1 = s.host().frames_made();
  const double t1 = stamp::now_ms();
  // Pictures made near the end get the time to reach the screen.
  std::this_thread::sleep_for(500ms);
  sampler.stop();
  if (!s.web().deaths().empty()) {
    if (why) *why = "the web process ended";
    return std::nullopt;
  }
  std::vector<double> lat;
  for (const auto& v : sampler.seen()) {
    // Frames made outside the span are dropped. The 500 ms tail can therefore only add late
    // arrivals of frames made within it.
    if (v.frame <= made0 || v.frame > made1) continue;
    ++m.seen;
    lat.push_back(v.seen_ms - v.made_ms);
  }
  m.secs = (t1 - t0) / 1000.0;
  m.made = made1 - made0;
  m.seen_per_s = double(m.seen) / m.secs;
  // With made = 300 and seen = 285 this is 0.05. No frames made gives 0, which avoids a division
  // by zero.
  m.never_seen = m.made ? 1.0 - double(m.seen) / double(m.made) : 0;
  m.made_to_seen_p50 = pct(lat, 0.5);
  m.made_to_seen_p95 = pct(lat, 0.95);
  // The sampler was still running through the 500 ms tail, so that tail is part of the divisor.
  m.samples_per_s = double(sampler.samples()) / ((t1 - t0 + 500) / 1000.0);
  return m;
}

std::optional<FirstConnect> measure_first_connect(const RunSpec& run, std::string* why) {
  auto session = start_session(run, why);
  if (!session) return std::nullopt;
  WindowSession& s = *session;
  const double pressed = s.connect_pressed_ms();
  FirstConnect fc;
  fc.first_picture_ms = s.first_picture_ms() - pressed;
  // The viewer's own log lines, in the order a connect logs them.
  static const char* const kSteps[] = {"dialing ",           "lookup ok",
                                       "ICE servers:",       "session established",
                                       "auth accepted",      "video track arrived",
                                       "first frame decoded"};
  const auto lines = s.viewer().lines();
  for (const char* step : kSteps) {
    // -1 marks a step whose line never appeared after the press.
    double at = -1;
    for (const auto& l : lines)
      if (l.ms >= pressed && l.text.find(step) != std::string::npos) {
        at = l.ms - pressed;
        break;
      }
    fc.steps.emplace_back(step, at);
  }
  return fc;
}

void print_first_connects(const RunSpec& r, const std::vector<FirstConnect>& runs) {
  if (runs.empty()) return;
  std::printf("first connect %dx%d@%d, median of %zu fresh viewers, ms after Connect:\n", r.width, r.height, r.fps,
              runs.size());
  // Every run fills the same kSteps in the same order, so step i means the same step in each run.
  for (std::size_t i = 0; i < runs.front().steps.size(); ++i) {
    std::vector<double> v;
    for (const auto& fc : runs)
      if (fc.steps[i].second >= 0) v.push_back(fc.steps[i].second);
    std::printf("  %-22s %7.0f\n", runs.front().steps[i].first.c_str(), pct(v, 0.5));
  }
  std::vector<double> first;
  for (const auto& fc : runs) first.push_back(fc.first_picture_ms);
  std::printf("  %-22s %7.0f (p95 %.0f)\n", "first picture on window", pct(first, 0.5), pct(first, 0.95));
}

void print_measurement(const char* what, const RunSpec& r, const Measurement& m) {
  std::printf(
      "%-8s %4dx%-4d @%2d fps: %5.1f pictures/s seen, %4.1f %% never seen (%llu of %llu), "
      "made->seen p50 %6.1f ms p95 %6.1f ms, connect->first picture %6.0f ms, %4.0f samples/s\n",
      what, r.width, r.height, r.fps, m.seen_per_s, 100 * m.never_seen, (unsigned long long)(m.made - m.seen),
      (unsigned long long)m.made, m.made_to_seen_p50, m.made_to_seen_p95, m.connect_to_first_ms, m.samples_per_s);
}

}  // namespace norbe::window_session
