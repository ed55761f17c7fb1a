// The viewer's real window in a long session: live stamped video from the test
// host, the pointer moving and clicking over the picture, keys pressed. The
// page's web process must live as long as the session, the viewer must not
// die, and the window must keep showing new pictures.
//   NORBE_SESSION_SECONDS   session length (default 180)
//   NORBE_SESSION_SIZE      "1920x1080" (default) or any WxH
//   NORBE_SESSION_FPS       frames per second sent (default 30)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tools/window_session/window_session.hpp"

using namespace norbe::window_session;
using namespace std::chrono_literals;
namespace stamp = norbe::test_host::stamp;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string tail(const ViewerProcess& v, std::size_t n = 40) {
  const auto lines = v.lines();
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += (lines[i].err ? "  err| " : "  out| ") + lines[i].text + "\n";
  return out;
}

}  // namespace

TEST(WindowSession, LiveVideoAndInputForMinutesKeepTheWebProcess) {
  SessionConfig cfg;
  cfg.width = 1920;
  cfg.height = 1080;
  if (const char* s = std::getenv("NORBE_SESSION_SIZE"); s && *s) std::sscanf(s, "%dx%d", &cfg.width, &cfg.height);
  cfg.fps = env_int("NORBE_SESSION_FPS", 30);
  const int seconds = env_int("NORBE_SESSION_SECONDS", 180);

  WindowSession s(cfg);
  std::string why;
  ASSERT_TRUE(s.start_viewer(&why)) << why << "\n" << tail(s.viewer());
  const auto web = s.web().wait_started(10s);
  ASSERT_TRUE(web) << "no web process";
  ASSERT_TRUE(s.connect()) << "the form was not sent\n" << tail(s.viewer());
  ASSERT_TRUE(s.wait_video(30s, &why)) << why << "\n" << tail(s.viewer());
  const Rect pic = *s.picture();
  Screen& scr = s.screen();

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::uint32_t last_frame = 0;
  int stale_checks = 0, checks = 0, keys = 0, clicks = 0;
  auto next_check = start + 5s;
  for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
    // The pointer circles over the picture; now and then a key and a click.
    const double a = step * 0.05;
    scr.move(pic.x + pic.w / 2 + int(pic.w * 0.3 * std::cos(a)), pic.y + pic.h / 2 + int(pic.h * 0.3 * std::sin(a)));
    if (step % 25 == 0) {
      scr.key("a");
      ++keys;
    }
    if (step % 150 == 75) {
      scr.button(1, true);
      std::this_thread::sleep_for(20ms);
      scr.button(1, false);
      ++clicks;
    }
    std::this_thread::sleep_for(20ms);

    if (std::chrono::steady_clock::now() < next_check) continue;
    next_check += 5s;
    ASSERT_TRUE(s.viewer().alive()) << "the viewer ended\n" << tail(s.viewer());
    const auto deaths = s.web().deaths();
    ASSERT_TRUE(deaths.empty()) << "the web process " << deaths.front().pid << " ended after "
                                << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                << " s\n"
                                << tail(s.viewer());
    // The window shows newer pictures than five seconds ago.
    std::optional<stamp::Value> v;
    for (int i = 0; i < 200 && !v; ++i) {
      v = scr.read_stamp(pic, cfg.width, cfg.height);
      if (!v) std::this_thread::sleep_for(5ms);
    }
    ++checks;
    if (!v || v->frame == last_frame) ++stale_checks;
    if (v) last_frame = v->frame;
  }
  EXPECT_TRUE(s.viewer().alive()) << tail(s.viewer());
  EXPECT_TRUE(s.web().deaths().empty()) << tail(s.viewer());
  EXPECT_EQ(s.viewer().count_lines("web process ended"), 0u) << tail(s.viewer());
  // A slow machine may show one picture for a while, not for the whole session.
  EXPECT_LT(stale_checks, std::max(2, checks / 4)) << stale_checks << " of " << checks << " checks saw no new picture";

  // The input reached the host.
  ASSERT_TRUE(s.host().wait_received("ctrl", 10, 10s));
  int mouse = 0, key = 0;
  for (const auto& r : s.host().received("ctrl")) {
    mouse += r.data.find("\"type\":\"mouse\"") != std::string::npos;
    key += r.data.find("{\"type\":\"key\",\"usage\":4,") != std::string::npos;
  }
  EXPECT_GT(mouse, 0);
  EXPECT_GE(key, keys);  // a press and a release per key
  (void)clicks;
}
