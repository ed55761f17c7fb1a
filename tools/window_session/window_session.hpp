#pragma once
// The viewer's real window, driven from outside as a user would drive it: a
// test signaling server and a test host on 127.0.0.1, the viewer executable
// started under the current DISPLAY, its connect form filled and Connect
// clicked through XTest, its log lines read from its standard output, its web
// process watched, and the pixels of its window sampled.
//
//   WindowSession s(cfg);          // server + host started
//   s.start_viewer();              // build/client/norbe, window found
//   s.connect();                   // form filled, Connect pressed
//   s.viewer().wait_line("first frame decoded", 20s);
//   s.screen().locate_picture();   // then sample_stamp() every ~1 ms
//
// Not thread-safe unless a method says so; the log reader and the process
// watch run on threads of their own.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/signaling_server/test_signaling_server.hpp"
#include "tools/test_host/stamp.hpp"
#include "tools/test_host/test_host.hpp"

namespace norbe::window_session {

using std::chrono::milliseconds;

// The viewer executable: NORBE_VIEWER when set, else the default build's.
std::string default_viewer_path();

struct LogLine {
  double ms;  // stamp::now_ms() when read
  bool err;   // from standard error
  std::string text;
};

// One viewer process in a process group of its own, its output read line by line.
class ViewerProcess {
 public:
  ViewerProcess() = default;
  ~ViewerProcess();  // stop()
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // `env` entries ("NAME=value") are added to this process's environment.
  bool start(const std::string& path, const std::vector<std::string>& env, const std::vector<std::string>& args = {});
  // SIGTERM to the group, SIGKILL after `grace`; returns the wait status.
  int stop(milliseconds grace = milliseconds(3000));

  pid_t pid() const { return pid_; }
  // Thread-safe.
  bool alive();
  std::optional<int> exit_status();  // the wait status once it ended
  std::vector<LogLine> lines() const;
  // The first line at or after index `from` that contains `text`; its index.
  std::optional<std::size_t> wait_line(const std::string& text, milliseconds timeout, std::size_t from = 0) const;
  std::size_t count_lines(const std::string& text) const;

  // The viewer's child processes whose name starts with `comm_prefix`.
  std::vector<pid_t> children(const std::string& comm_prefix = "WebKitWebProces") const;

 private:
  void reader(int fd, bool err);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<LogLine> lines_;
};

// Notices when the viewer's web process ends (or is replaced). Polls /proc.
class WebProcessWatch {
 public:
  explicit WebProcessWatch(ViewerProcess& viewer);
  ~WebProcessWatch();
  struct Death {
    pid_t pid;
    double ms;
  };
  // Waits until a web process runs; its pid.
  std::optional<pid_t> wait_started(milliseconds timeout);
  std::vector<Death> deaths() const;
  // Called on the watch's thread when a web process ends.
  void on_death(std::function<void(const Death&)> f);

 private:
  ViewerProcess& viewer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<pid_t> seen_;
  std::vector<Death> deaths_;
  std::function<void(const Death&)> cb_;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The X display: the viewer's window, synthetic input, and its pixels.
class Screen {
 public:
  Screen();  // opens $DISPLAY
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window of process `pid` (any, when 0) titled `title`; its root-relative rectangle.
  std::optional<Rect> find_window(pid_t pid, const std::string& title, milliseconds timeout);
  Rect window() const { return win_rect_; }
  void refresh_window_rect();

  // Input, in window coordinates.
  void move(int x, int y);
  void click(int x, int y, int button = 1);
  void button(int button, bool down);
  // A key by its X keysym name ("Tab", "a", "Return"), with optional modifiers held.
  void key(const std::string& keysym, const std::vector<std::string>& modifiers = {});
  void key_down(const std::string& keysym, bool down);
  void type_text(const std::string& text);
  void sync();
  // Asks the window to close, as a window manager's close button does.
  void close_window();

  // Grabs a rectangle of the screen (window coordinates) as 0xRRGGBB pixels.
  std::vector<std::uint32_t> grab(const Rect& r);

  // Finds where the picture of `src_w` x `src_h` is shown: the black video box
  // inside the window. Nothing while no box shows.
  std::optional<Rect> locate_picture(int src_w, int src_h);
  // Reads the stamp of the picture shown at `pic` (window coordinates).
  std::optional<test_host::stamp::Value> read_stamp(const Rect& pic, int src_w, int src_h);

 private:
  struct Shm;
  void* dpy_ = nullptr;  // Display*
  unsigned long win_ = 0;
  Rect win_rect_;
  std::unique_ptr<Shm> shm_;
};

// What the connect form is filled with.
struct ConnectForm {
  std::string host_id;   // as typed: "123456789"
  std::string password;  // empty: the field is left empty
  std::string signaling;
};

// Fills the viewer's connect form through XTest and presses Connect, again
// until the viewer logs that it dials (a fresh display may drop the first
// synthetic keys); false once `timeout` passed or the viewer ended.
// `pressed_ms`: when Connect was last pressed (stamp::now_ms()).
bool fill_connect_form(Screen& screen, ViewerProcess& viewer, const ConnectForm& form, milliseconds timeout,
                       double* pressed_ms = nullptr);

struct SessionConfig {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int bitrate = 0;  // 0: chosen from the size and rate
  bool stamp = true;
  std::uint32_t host_id = 123456789;
  std::string viewer;            // empty: default_viewer_path()
  std::vector<std::string> env;  // extra environment for the viewer
  // Instead of the viewer: this browser showing bench/anchor/index.html, the
  // browser's own receiver of the same stream (the benchmark's anchor).
  std::string anchor_browser;
};

// A test signaling server and a test host, and the viewer driven against them.
class WindowSession {
 public:
  explicit WindowSession(SessionConfig cfg);
  // Starts the viewer and waits for its window and page; false with a reason.
  bool start_viewer(std::string* why = nullptr);
  // Fills the connect form (host ID and this server's address) and presses
  // Connect; true once the viewer logged that it dials.
  bool connect(milliseconds timeout = milliseconds(20000));
  // Waits for the first decoded picture and for the picture box on screen.
  bool wait_video(milliseconds timeout, std::string* why = nullptr);

  ViewerProcess& viewer() { return viewer_; }
  WebProcessWatch& web() { return *watch_; }
  Screen& screen() { return screen_; }
  test_host::TestHost& host() { return host_; }
  testing::TestSignalingServer& server() { return server_; }
  const SessionConfig& config() const { return cfg_; }
  std::optional<Rect> picture() const { return picture_; }
  // When Connect was pressed, and when wait_video() first found a stamped
  // picture on the window (stamp::now_ms()).
  double connect_pressed_ms() const { return pressed_ms_; }
  double first_picture_ms() const { return first_picture_ms_; }
  // Re-finds the picture box (after a resize or a reload).
  bool relocate_picture();

 private:
  // A folder removed with its contents when released.
  struct TempDir {
    std::string path;
    ~TempDir();
  };

  // Released bottom up: the watch before the viewer ends (its web processes'
  // ends are no deaths), the viewer before its profile folder, the host before
  // the server it is registered at.
  SessionConfig cfg_;
  bool host_started_ = false;
  testing::TestSignalingServer server_;
  Screen screen_;
  test_host::TestHost host_;
  TempDir profile_;  // the anchor browser's
  ViewerProcess viewer_;
  std::unique_ptr<WebProcessWatch> watch_;
  std::optional<Rect> picture_;
  double pressed_ms_ = 0, first_picture_ms_ = 0;
};

// Stamped pictures seen on the screen: sampled on a thread of its own.
class StampSampler {
 public:
  StampSampler(Screen& screen, Rect picture, int src_w, int src_h);
  ~StampSampler();  // stop()
  void start(std::chrono::microseconds period = std::chrono::microseconds(1000));
  void stop();
  struct Seen {
    std::uint32_t frame;  // unwrapped picture number
    double made_ms, seen_ms;
  };
  // First sighting of each picture, in order.
  std::vector<Seen> seen() const;
  std::uint64_t samples() const { return samples_.load(); }

 private:
  Screen& screen_;
  Rect pic_;
  int src_w_, src_h_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> samples_{0};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace norbe::window_session
