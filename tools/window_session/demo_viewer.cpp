// The local demo's viewer: starts the viewer on the current X display, fills
// its connect form with the demo host's ID, password and signaling address
// through XTest, presses Connect, and passes the viewer's log through until
// its window is closed. Ctrl-C or SIGTERM end the viewer first.
//   norbe_demo_viewer SIGNALING HOST_ID PASSWORD [--smoke]
// --smoke: once the picture shows, closes the window itself and fails unless
// the viewer and its web processes all end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "tools/window_session/window_session.hpp"

namespace {

namespace ws = norbe::window_session;
using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;
volatile pid_t g_viewer = 0;

// The viewer has a session of its own, so the terminal's Ctrl-C misses it.
void on_signal(int) {
  g_stop = 1;
  if (const pid_t pid = g_viewer; pid > 0) kill(-pid, SIGTERM);
}

// Copies the viewer's log lines to this process's output as they arrive.
class LogRelay {
 public:
  explicit LogRelay(ws::ViewerProcess& viewer) : viewer_(viewer), thread_([this] { run(); }) {}
  ~LogRelay() {
    done_ = true;
    thread_.join();
    flush();
  }

 private:
  void run() {
    while (!done_) {
      flush();
      std::this_thread::sleep_for(50ms);
    }
  }
  void flush() {
    const auto lines = viewer_.lines();
    for (; shown_ < lines.size(); ++shown_)
      std::fprintf(lines[shown_].err ? stderr : stdout, "%s\n", lines[shown_].text.c_str());
    std::fflush(stdout);
  }
  ws::ViewerProcess& viewer_;
  std::size_t shown_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int fail(const char* why) {
  std::fprintf(stderr, "demo: %s\n", why);
  return 1;
}

// True once no process of the group `pgid` is left, within `timeout`.
bool group_ended(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (kill(-pgid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Waits for the picture on the window, closes the window, and checks that
// everything the viewer started ended with it.
int smoke(ws::Screen& screen, ws::ViewerProcess& viewer) {
  if (!viewer.wait_line("first frame decoded", 30s)) return fail("no picture was decoded");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!screen.locate_picture(1280, 720)) {
    if (std::chrono::steady_clock::now() >= until) return fail("no picture on the window");
    std::this_thread::sleep_for(50ms);
  }
  std::printf("demo: picture shown, closing the window\n");
  const pid_t pgid = viewer.pid();
  screen.close_window();
  const auto closing = std::chrono::steady_clock::now() + 20s;
  while (viewer.alive() && std::chrono::steady_clock::now() < closing) std::this_thread::sleep_for(50ms);
  const auto status = viewer.exit_status();
  if (!status) return fail("the viewer did not end when its window closed");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return fail("the viewer did not exit cleanly");
  if (!group_ended(pgid, 10s)) return fail("a web process outlived the viewer");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke_run = argc == 5 && std::string(argv[4]) == "--smoke";
  if (argc != 4 && !smoke_run) {
    std::fprintf(stderr, "usage: %s SIGNALING HOST_ID PASSWORD [--smoke]\n", argv[0]);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  ws::Screen screen;
  if (!screen.ok()) return fail("cannot open the X display");
  ws::ViewerProcess viewer;
  // The form is filled through XTest: the window must be an X one.
  if (!viewer.start(ws::default_viewer_path(), {"GDK_BACKEND=x11"})) return fail("cannot start the viewer");
  g_viewer = viewer.pid();
  std::printf("demo: viewer started (pid %d)\n", int(viewer.pid()));
  std::fflush(stdout);
  if (g_stop) kill(-viewer.pid(), SIGTERM);
  LogRelay relay(viewer);
  if (!screen.find_window(viewer.pid(), "Norbe", 30s)) return g_stop ? 130 : fail("no viewer window");
  // The page loads after the window shows; keys typed before it are lost
  // and the form is filled again, so this wait only saves a retry.
  std::this_thread::sleep_for(1s);
  if (!ws::fill_connect_form(screen, viewer, {argv[2], argv[3], argv[1]}, 30s)) {
    if (g_stop) return 130;
    return viewer.alive() ? fail("could not fill the connect form") : 0;  // closed before it connected
  }
  if (smoke_run) return smoke(screen, viewer);
  while (viewer.alive() && !g_stop) std::this_thread::sleep_for(100ms);
  return g_stop ? 130 : 0;
}
