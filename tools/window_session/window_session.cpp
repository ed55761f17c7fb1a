/*
 * Drives the viewer's real window on an X display for tests and benchmarks. ViewerProcess forks
 * the viewer into a session of its own. Two reader threads append its stdout and stderr lines,
 * with their arrival times, to a log guarded by a mutex and condition variable. WebProcessWatch
 * polls /proc for the viewer's children and records those that end while the viewer lives. Screen
 * owns one Xlib connection: it finds a window by pid and title, fakes input through XTest in
 * window coordinates, grabs pixels through shared memory, locates the black video box and decodes
 * the stamp's blocks. WindowSession owns the signaling server, the test host, the viewer and the
 * screen; it expects start_viewer, connect and wait_video in that order before picture() holds a
 * value. StampSampler decodes stamps on a thread with a Screen of its own.
 */
#include "tools/window_session/window_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace norbe::window_session {
namespace stamp = test_host::stamp;

// A non-empty NORBE_VIEWER overrides the path built in at compile time.
std::string default_viewer_path() {
  if (const char* p = std::getenv("NORBE_VIEWER"); p && *p) return p;
  return NORBE_DEFAULT_VIEWER;
}

// ---------------------------------------------------------------------------
// The viewer process.

ViewerProcess::~ViewerProcess() { stop(); }

// Pipes are opened with O_CLOEXEC so the original ends close on exec. The copies dup2 makes on 1
// and 2 lose that flag and stay open in the viewer.
bool ViewerProcess::start(const std::string& path, const std::vector<std::string>& env,
                          const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A session of its own: no terminal, so glibc's own reports go to stderr,
    // and the whole group (the web processes too) can be signalled.
    setsid();
    dup2(out[1], 1);
    dup2(err[1], 2);
    // putenv changes this forked child's environ, which execv passes on to the new program.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Only reached if exec failed: the parent then sees status 127 through exit_status.
    _exit(127);
  }
  // The parent drops its write ends, so a reader hits EOF once every process holding a copy has
  // closed it. The viewer's web processes hold copies too.
  close(out[1]);
  close(err[1]);
  pid_ = pid;
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, false); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, true); });
  return true;
}

// Splits the stream on '\n' and stamps each complete line with its arrival time. A partial line
// waits in buf for more bytes. Every push wakes wait_line.
void ViewerProcess::reader(int fd, bool err) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back({stamp::now_ms(), err, buf.substr(0, nl)});
      }
      cv_.notify_all();
      buf.erase(0, nl + 1);
    }
  }
  // A last line with no newline is still kept at EOF.
  if (!buf.empty()) {
    std::lock_guard lock(mu_);
    lines_.push_back({stamp::now_ms(), err, buf});
  }
  cv_.notify_all();
  close(fd);
}

// Alive means started and not yet reaped. Once exit_status has reaped the child, this stays false.
bool ViewerProcess::alive() { return pid_ > 0 && !exit_status(); }

// Reaps the child without blocking and caches its status under mu_. Later calls return the cached
// value, since waitpid would fail after the reap.
std::optional<int> ViewerProcess::exit_status() {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return status_;
}

// Sends SIGTERM to the whole process group, polls every 20 ms until `grace` runs out, then sends
// SIGKILL and blocks on waitpid. Both branches leave status_ set. Setting pid_ to -1 makes later
// calls, including the destructor's, return 0 at once.
int ViewerProcess::stop(milliseconds grace) {
  if (pid_ <= 0) return 0;
  if (!exit_status()) {
    kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!exit_status() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    if (!exit_status()) {
      kill(-pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      std::lock_guard lock(mu_);
      status_ = st;
    }
  }
  // What is left of the group (a web process outliving the viewer).
  kill(-pid_, SIGKILL);
  // The readers end only when the last holder of the pipe closes it, so the group kill above has
  // to come before these joins.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  const int st = *status_;
  pid_ = -1;
  return st;
}

std::vector<LogLine> ViewerProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The predicate runs again on each notify from a reader. It returns the index of the first line at
// or after `from` that contains `text`, or nullopt once `timeout` passes.
std::optional<std::size_t> ViewerProcess::wait_line(const std::string& text, milliseconds timeout,
                                                    std::size_t from) const {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].text.find(text) != std::string::npos) {
        found = i;
        return true;
      }
    return false;
  });
  return found;
}

std::size_t ViewerProcess::count_lines(const std::string& text) const {
  std::lock_guard lock(mu_);
  return std::size_t(std::count_if(lines_.begin(), lines_.end(),
                                   [&](const LogLine& l) { return l.text.find(text) != std::string::npos; }));
}

// Scans every numeric /proc entry for direct, non-zombie children of the viewer whose command name
// starts with comm_prefix.
std::vector<pid_t> ViewerProcess::children(const std::string& comm_prefix) const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits between the first '(' and the last ')', because the name itself may
    // hold parentheses or spaces.
    const auto open = stat.find('('), close_ = stat.rfind(')');
    if (open == std::string::npos || close_ == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close_ - open - 1);
    // close_ + 2 skips ") " to reach the state field, followed by the parent pid.
    std::istringstream rest(stat.substr(close_ + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_ && state != 'Z' && comm.rfind(comm_prefix, 0) == 0) out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// ---------------------------------------------------------------------------
// The web-process watch.

WebProcessWatch::WebProcessWatch(ViewerProcess& viewer) : viewer_(viewer) {
  // Every 20 ms, new child pids join seen_, and pids missing from the scan leave it as deaths
  // stamped with the current time.
  thread_ = std::thread([this] {
    while (!stop_) {
      const auto now = viewer_.children();
      std::vector<Death> ended;
      {
        std::lock_guard lock(mu_);
        for (pid_t p : now)
          if (std::find(seen_.begin(), seen_.end(), p) == seen_.end()) seen_.push_back(p);
        for (auto it = seen_.begin(); it != seen_.end();) {
          if (std::find(now.begin(), now.end(), *it) == now.end()) {
            ended.push_back({*it, stamp::now_ms()});
            it = seen_.erase(it);
          } else {
            ++it;
          }
        }
        // A web process that ends with its viewer is not a death of its own.
        if (!ended.empty() && viewer_.alive()) deaths_.insert(deaths_.end(), ended.begin(), ended.end());
        else ended.clear();
      }
      // The callback runs after the lock is released.
      for (const auto& d : ended)
        if (cb_) cb_(d);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
}

WebProcessWatch::~WebProcessWatch() {
  stop_ = true;
  thread_.join();
}

// Polls every 20 ms and returns the first child ever seen, or nullopt after `timeout`.
std::optional<pid_t> WebProcessWatch::wait_started(milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (!seen_.empty()) return seen_.front();
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

std::vector<WebProcessWatch::Death> WebProcessWatch::deaths() const {
  std::lock_guard lock(mu_);
  return deaths_;
}

void WebProcessWatch::on_death(std::function<void(const Death&)> f) {
  std::lock_guard lock(mu_);
  cb_ = std::move(f);
}

// ---------------------------------------------------------------------------
// The X display.

#define DPY static_cast<Display*>(dpy_)

// One shared-memory image reused by grab, rebuilt only when the requested size changes.
struct Screen::Shm {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  int w = 0, h = 0;
};

// Runs once per process, before any display opens, because the sampler thread opens its own
// connection. The error handler it installs applies to all connections.
Screen::Screen() {
  static const bool once = [] {
    XInitThreads();
    // Windows come and go under us (the viewer's own, dialogs): a request on
    // one that just went is not fatal here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return true;
  }();
  (void)once;
  // A busy server may refuse a connection for a moment.
  for (int i = 0; i < 50 && !dpy_; ++i) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) std::this_thread::sleep_for(milliseconds(100));
  }
}

Screen::~Screen() {
  if (shm_ && shm_->image) {
    XShmDetach(DPY, &shm_->info);
    XDestroyImage(shm_->image);
    shmdt(shm_->info.shmaddr);
  }
  if (dpy_) XCloseDisplay(DPY);
}

namespace {

// Xlib hands format-32 properties back as an array of long, hence the unsigned long read. Windows
// with no such property give nullopt.
std::optional<unsigned long> window_pid(Display* d, Window w) {
  static Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  if (data && n == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

// Reads WM_NAME first. Otherwise it reads _NET_WM_NAME: 256 32-bit units ask for up to 1024 bytes,
// and n counts the bytes returned.
std::string window_title(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) out = name;
  if (name) XFree(name);
  if (!out.empty()) return out;
  // Some programs (browsers) name their windows in UTF-8 only.
  static Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

}  // namespace

// Only viewable top-level children of the root are checked, and a pid of 0 or less matches any
// pid. The window found stays in win_, so later calls skip the scan. The returned rectangle is in
// root coordinates.
std::optional<Rect> Screen::find_window(pid_t pid, const std::string& title, milliseconds timeout) {
  if (!dpy_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    Window root = DefaultRootWindow(DPY), parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(DPY, root, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !win_; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(DPY, kids[i], &a) || a.map_state != IsViewable) continue;
        if ((pid <= 0 || window_pid(DPY, kids[i]) == static_cast<unsigned long>(pid)) &&
            window_title(DPY, kids[i]) == title)
          win_ = kids[i];
      }
      if (kids) XFree(kids);
    }
    if (win_) {
      refresh_window_rect();
      return win_rect_;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return std::nullopt;
}

// Maps the window's origin to root coordinates and takes its size from the attributes. Failure
// leaves the old rectangle.
void Screen::refresh_window_rect() {
  XWindowAttributes a;
  if (!win_ || !XGetWindowAttributes(DPY, win_, &a)) return;
  Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(DPY, win_, DefaultRootWindow(DPY), 0, 0, &x, &y, &child);
  win_rect_ = {x, y, a.width, a.height};
}

// x and y are window coordinates, offset by the window's last known position.
void Screen::move(int x, int y) {
  XTestFakeMotionEvent(DPY, -1, win_rect_.x + x, win_rect_.y + y, CurrentTime);
  XFlush(DPY);
}

void Screen::button(int b, bool down) {
  XTestFakeButtonEvent(DPY, unsigned(b), down, CurrentTime);
  XFlush(DPY);
}

// 30 ms pauses separate the motion, the press and the release.
void Screen::click(int x, int y, int b) {
  move(x, y);
  std::this_thread::sleep_for(milliseconds(30));
  button(b, true);
  std::this_thread::sleep_for(milliseconds(30));
  button(b, false);
}

// An unknown key name gives keycode 0, and nothing is sent.
void Screen::key_down(const std::string& name, bool down) {
  const KeySym ks = XStringToKeysym(name.c_str());
  const KeyCode kc = XKeysymToKeycode(DPY, ks);
  if (!kc) return;
  XTestFakeKeyEvent(DPY, kc, down, CurrentTime);
  XFlush(DPY);
}

// Modifiers go down in the given order and come up in reverse, around a 10 ms key press.
void Screen::key(const std::string& name, const std::vector<std::string>& modifiers) {
  for (const auto& m : modifiers) key_down(m, true);
  key_down(name, true);
  std::this_thread::sleep_for(milliseconds(10));
  key_down(name, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key_down(*it, false);
  std::this_thread::sleep_for(milliseconds(10));
}

// Shift is added when the keycode's first-level keysym differs from the character. For 'A', the
// keycode is the one for 'a', whose first level is 'a', so Shift is held. Characters with no
// keycode are skipped.
void Screen::type_text(const std::string& text) {
  for (unsigned char c : text) {
    const KeySym ks = c;  // printable ASCII keysyms equal their codes
    const KeyCode kc = XKeysymToKeycode(DPY, ks);
    if (!kc) continue;
    const bool shift = XkbKeycodeToKeysym(DPY, kc, 0, 0) != ks;
    if (shift) XTestFakeKeyEvent(DPY, XKeysymToKeycode(DPY, XK_Shift_L), True, CurrentTime);
    XTestFakeKeyEvent(DPY, kc, True, CurrentTime);
    XTestFakeKeyEvent(DPY, kc, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(DPY, XKeysymToKeycode(DPY, XK_Shift_L), False, CurrentTime);
    XFlush(DPY);
    std::this_thread::sleep_for(milliseconds(8));
  }
}

void Screen::sync() { XSync(DPY, False); }

// Sends WM_DELETE_WINDOW in a WM_PROTOCOLS client message, so the viewer closes the window the way
// it would for a window manager.
void Screen::close_window() {
  if (!win_) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = win_;
  e.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(DPY, win_, False, NoEventMask, &e);
  XFlush(DPY);
}

// r is in window coordinates and is read from the root window, so anything covering the window is
// read too. Each pixel keeps its low 24 bits. An empty result means no display, an empty rectangle
// or a failed read.
std::vector<std::uint32_t> Screen::grab(const Rect& r) {
  std::vector<std::uint32_t> out;
  if (!dpy_ || r.w <= 0 || r.h <= 0) return out;
  const int x = win_rect_.x + r.x, y = win_rect_.y + r.y;
  Window root = DefaultRootWindow(DPY);
  if (!shm_ || shm_->w != r.w || shm_->h != r.h) {
    if (shm_ && shm_->image) {
      XShmDetach(DPY, &shm_->info);
      XDestroyImage(shm_->image);
      shmdt(shm_->info.shmaddr);
    }
    shm_ = std::make_unique<Shm>();
    Visual* vis = DefaultVisual(DPY, DefaultScreen(DPY));
    shm_->image = XShmCreateImage(DPY, vis, unsigned(DefaultDepth(DPY, DefaultScreen(DPY))), ZPixmap, nullptr,
                                  &shm_->info, unsigned(r.w), unsigned(r.h));
    if (!shm_->image) {
      shm_.reset();
      return out;
    }
    shm_->info.shmid = shmget(IPC_PRIVATE, std::size_t(shm_->image->bytes_per_line) * r.h, IPC_CREAT | 0600);
    shm_->info.shmaddr = shm_->image->data = static_cast<char*>(shmat(shm_->info.shmid, nullptr, 0));
    shm_->info.readOnly = False;
    XShmAttach(DPY, &shm_->info);
    XSync(DPY, False);
    // Marked for removal right after the attach, so the segment is freed once both ends detach.
    shmctl(shm_->info.shmid, IPC_RMID, nullptr);  // freed once both ends detach
    shm_->w = r.w;
    shm_->h = r.h;
  }
  if (!XShmGetImage(DPY, root, shm_->image, x, y, AllPlanes)) return out;
  out.resize(std::size_t(r.w) * r.h);
  for (int j = 0; j < r.h; ++j) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(shm_->image->data +
                                                             std::size_t(j) * shm_->image->bytes_per_line);
    for (int i = 0; i < r.w; ++i) out[std::size_t(j) * r.w + i] = row[i] & 0xFFFFFF;
  }
  return out;
}

namespace {

// Each channel may be at most 8, which lets encoder noise near black still count as black.
bool black(std::uint32_t p) { return ((p >> 16) & 255) <= 8 && ((p >> 8) & 255) <= 8 && (p & 255) <= 8; }

// Where the stamp's blocks lie on the screen, and the rectangle that holds them.
struct StampGeometry {
  Rect area;                                 // window coordinates
  std::vector<std::pair<int, int>> centres;  // relative to area
};

// Scales the stamp layout for the source size onto the picture as shown. With a 1920-wide source
// drawn 960 wide, sx is 0.5. The area grows by one pixel each way to absorb truncation, and the
// block centres are relative to it.
StampGeometry stamp_geometry(const Rect& pic, int src_w, int src_h) {
  const stamp::Layout l = stamp::layout_for(src_w, src_h);
  const double sx = double(pic.w) / src_w, sy = double(pic.h) / src_h;
  StampGeometry g;
  g.area = {pic.x + int(l.x0 * sx), pic.y + int(l.y0 * sy), int(stamp::kCols * l.block * sx) + 1,
            int(stamp::kRows * l.block * sy) + 1};
  for (int r = 0; r < stamp::kRows; ++r)
    for (int c = 0; c < stamp::kCols; ++c)
      g.centres.emplace_back(int(pic.x + (l.x0 + (c + 0.5) * l.block) * sx) - g.area.x,
                             int(pic.y + (l.y0 + (r + 0.5) * l.block) * sy) - g.area.y);
  return g;
}

// Each bit is read from the green channel over the 3x3 pixels around its block's centre. A sum
// above 9*128, a mean above 128, is a 1. Clamping keeps edge blocks inside the area. A grab of the
// wrong size, such as an empty one, gives nullopt.
std::optional<stamp::Value> decode_area(const std::vector<std::uint32_t>& px, const StampGeometry& g) {
  if (px.size() != std::size_t(g.area.w) * g.area.h) return std::nullopt;
  std::array<bool, stamp::kBits> bits{};
  for (int i = 0; i < stamp::kBits; ++i) {
    const auto [cx, cy] = g.centres[i];
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = std::clamp(cx + dx, 0, g.area.w - 1), y = std::clamp(cy + dy, 0, g.area.h - 1);
        sum += (px[std::size_t(y) * g.area.w + x] >> 8) & 255;
      }
    bits[i] = sum > 9 * 128;
  }
  return stamp::decode(bits);
}

}  // namespace

// Finds the black video box in a full-window grab. It keeps rows whose longest black run exceeds
// 100 px and is at least 97% of the longest such run. The most common left and right ends set the
// width, and the height assumes a 16:9 box. The top from the first row must agree within 3 px with
// the top implied by the last row.
std::optional<Rect> Screen::locate_picture(int src_w, int src_h) {
  refresh_window_rect();
  const Rect all{0, 0, win_rect_.w, win_rect_.h};
  const auto px = grab(all);
  if (px.empty()) return std::nullopt;
  // Rows holding a long black run: the box, left of the side panel.
  struct Run {
    int y, x0, x1;
  };
  std::vector<Run> runs;
  int longest = 0;
  for (int y = 0; y < all.h; ++y) {
    int best = 0, best_x = 0, cur = 0;
    for (int x = 0; x < all.w; ++x) {
      cur = black(px[std::size_t(y) * all.w + x]) ? cur + 1 : 0;
      if (cur > best) best = cur, best_x = x - cur + 1;
    }
    if (best > 100) runs.push_back({y, best_x, best_x + best - 1}), longest = std::max(longest, best);
  }
  std::map<int, int> lefts, rights;
  std::vector<int> ys;
  for (const auto& r : runs)
    if (r.x1 - r.x0 + 1 >= longest * 97 / 100) ++lefts[r.x0], ++rights[r.x1], ys.push_back(r.y);
  // Fewer than 10 full-width rows is not taken as the box.
  if (ys.size() < 10) return std::nullopt;
  auto mode = [](const std::map<int, int>& m) {
    return std::max_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  };
  const int left = mode(lefts), right = mode(rights);
  const int w = right - left + 1;
  const int h = int(std::lround(w * 9.0 / 16.0));
  const int top_a = ys.front(), top_b = ys.back() - h + 1;
  if (std::abs(top_a - top_b) > 3) return std::nullopt;  // the ball sits on an edge: look again
  // Fit example: a 1280-wide box is 720 high. A 4:3 source (ratio 1.33 < 1.78) is drawn 960 wide,
  // 160 px in from each side. A 16:9 source fills the box.
  Rect box{left, std::min(top_a, top_b), w, h};
  // The picture inside the box, fitted with object-fit contain.
  const double ar = double(src_w) / src_h, box_ar = double(box.w) / box.h;
  if (ar > box_ar) {
    const int ph = int(std::lround(box.w / ar));
    return Rect{box.x, box.y + (box.h - ph) / 2, box.w, ph};
  }
  const int pw = int(std::lround(box.h * ar));
  return Rect{box.x + (box.w - pw) / 2, box.y, pw, box.h};
}

// pic is in window coordinates, as locate_picture returns it.
std::optional<stamp::Value> Screen::read_stamp(const Rect& pic, int src_w, int src_h) {
  const StampGeometry g = stamp_geometry(pic, src_w, src_h);
  return decode_area(grab(g.area), g);
}

// ---------------------------------------------------------------------------
// The session.

namespace {
// For 1280x720 at 30 fps this is 2,211,840; for 1920x1080 at 30 fps, 4,976,640. Results are
// clamped to 1–12 Mbit/s.
int default_bitrate(int w, int h, int fps) {
  // Enough that the stamp's edges survive the encoder.
  return std::clamp(int(double(w) * h * fps * 0.08), 1000000, 12000000);
}
}  // namespace

// The test host registers with the in-process signaling server at once. Its result is kept for
// start_viewer to report, since a constructor cannot fail.
WindowSession::WindowSession(SessionConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.viewer.empty()) cfg_.viewer = default_viewer_path();
  test_host::Config hc;
  hc.signaling_url = server_.url();
  hc.host_id = cfg_.host_id;
  hc.width = cfg_.width;
  hc.height = cfg_.height;
  hc.framerate = cfg_.fps;
  hc.bitrate = cfg_.bitrate > 0 ? cfg_.bitrate : default_bitrate(cfg_.width, cfg_.height, cfg_.fps);
  hc.stamp = cfg_.stamp;
  host_started_ = host_.start(hc).ok();
}

// Removes the browser profile directory, ignoring errors.
WindowSession::TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// The anchor branch opens the anchor page in an app window, passing the server and host id in the
// URL. A profile directory unique to this pid and port lets parallel runs avoid each other. The
// viewer branch also waits for the page's "page ready" log line.
bool WindowSession::start_viewer(std::string* why) {
  auto fail = [&](const std::string& s) {
    if (why) *why = s;
    return false;
  };
  if (!host_started_) return fail("the test host did not register");
  if (!screen_.ok()) return fail("cannot open the display");
  if (!cfg_.anchor_browser.empty()) {
    char url[512];
    std::snprintf(url, sizeof url, "file://%s?ws=%s&host=%u", NORBE_ANCHOR_PAGE, server_.url().c_str(), cfg_.host_id);
    profile_.path = "/tmp/norbe-anchor-" + std::to_string(getpid()) + "-" + std::to_string(server_.port());
    const std::vector<std::string> args = {"--no-sandbox",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--user-data-dir=" + profile_.path,
                                           "--window-position=0,0",
                                           "--window-size=1280,800",
                                           "--autoplay-policy=no-user-gesture-required",
                                           "--disable-gpu",
                                           "--disable-features=WebRtcHideLocalIpsWithMdns",
                                           std::string("--app=") + url};
    if (!viewer_.start(cfg_.anchor_browser, {}, args)) return fail("cannot start " + cfg_.anchor_browser);
    watch_ = std::make_unique<WebProcessWatch>(viewer_);
    // The browser's window belongs to a process it starts itself.
    if (!screen_.find_window(0, "anchor", milliseconds(30000))) return fail("no browser window");
    return true;
  }
  std::vector<std::string> env = {"NO_COLOR=1", "NORBE_LOG=info,norbe_client=debug"};
  env.insert(env.end(), cfg_.env.begin(), cfg_.env.end());
  if (!viewer_.start(cfg_.viewer, env)) return fail("cannot start " + cfg_.viewer);
  watch_ = std::make_unique<WebProcessWatch>(viewer_);
  if (!screen_.find_window(viewer_.pid(), "Norbe", milliseconds(30000))) return fail("no viewer window");
  if (!viewer_.wait_line("page ready", milliseconds(30000))) return fail("the page did not load");
  return true;
}

// Counts the "dialing " lines already logged. Each attempt then clicks the top middle of the
// window, tabs through the three fields and presses Connect with space, then waits up to 4 s for a
// new "dialing " line. The loop ends early if the viewer dies. pressed_ms holds the last attempt's
// press.
bool fill_connect_form(Screen& screen, ViewerProcess& viewer, const ConnectForm& form, milliseconds timeout,
                       double* pressed_ms) {
  const std::size_t before = viewer.count_lines("dialing ");
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Replaces what a field holds: a repeated attempt finds it filled.
  auto set_field = [&](const std::string& text) {
    // Ctrl+A selects what the field holds, so typing replaces it. For empty text, BackSpace clears
    // the selection.
    screen.key("a", {"Control_L"});
    if (text.empty()) screen.key("BackSpace");
    else screen.type_text(text);
  };
  for (int attempt = 0; std::chrono::steady_clock::now() < until && viewer.alive(); ++attempt) {
    screen.refresh_window_rect();
    // Focus the page on an empty spot above the form, then walk the form with Tab.
    screen.click(screen.window().w / 2, 8);
    // Retries wait longer, giving a page that was still loading time to settle.
    std::this_thread::sleep_for(milliseconds(attempt ? 500 : 150));
    screen.key("Tab");
    set_field(form.host_id);
    screen.key("Tab");
    set_field(form.password);
    screen.key("Tab");
    set_field(form.signaling);
    screen.key("Tab");
    if (pressed_ms) *pressed_ms = stamp::now_ms();
    screen.key("space");
    // Flushes the faked events to the server before the wait starts.
    screen.sync();
    const auto wait_until = std::min(until, std::chrono::steady_clock::now() + milliseconds(4000));
    while (std::chrono::steady_clock::now() < wait_until) {
      if (viewer.count_lines("dialing ") > before) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  return false;
}

// The host id goes into the form zero-padded to nine digits, with an empty password: 42 becomes
// "000000042". In anchor mode, only the press time is recorded.
bool WindowSession::connect(milliseconds timeout) {
  pressed_ms_ = stamp::now_ms();
  if (!cfg_.anchor_browser.empty()) return true;  // the page connects by itself
  char id[16];
  std::snprintf(id, sizeof id, "%09u", cfg_.host_id);
  return fill_connect_form(screen_, viewer_, {id, "", server_.url()}, timeout, &pressed_ms_);
}

// For the viewer, it first waits for the decode log line and then polls the screen with a fresh
// timeout, so the whole wait can take twice `timeout`. The time of the first success is kept for
// the measurements.
bool WindowSession::wait_video(milliseconds timeout, std::string* why) {
  auto fail = [&](const std::string& s) {
    if (why) *why = s;
    return false;
  };
  if (cfg_.anchor_browser.empty() && !viewer_.wait_line("first frame decoded", timeout))
    return fail("no picture was decoded");
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (relocate_picture()) {
      first_picture_ms_ = stamp::now_ms();
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return fail("no stamped picture on the screen");
}

// With stamping on, the box must also decode a stamp, so a black box with no video in it is
// rejected.
bool WindowSession::relocate_picture() {
  auto pic = screen_.locate_picture(cfg_.width, cfg_.height);
  if (!pic) return false;
  if (cfg_.stamp && !screen_.read_stamp(*pic, cfg_.width, cfg_.height)) return false;
  picture_ = pic;
  return true;
}

// ---------------------------------------------------------------------------
// The sampler.

StampSampler::StampSampler(Screen& screen, Rect picture, int src_w, int src_h)
    : screen_(screen), pic_(picture), src_w_(src_w), src_h_(src_h) {}

StampSampler::~StampSampler() { stop(); }

// Takes the window position once, at start. The sampler's own Screen never finds a window, so its
// offset is zero and it needs root coordinates.
void StampSampler::start(std::chrono::microseconds period) {
  const Rect win = screen_.window();
  thread_ = std::thread([this, period, win] {
    // A connection of its own: the test's thread keeps using the other one.
    Screen own;
    if (!own.ok()) return;
    const Rect root_pic{win.x + pic_.x, win.y + pic_.y, pic_.w, pic_.h};
    const StampGeometry g = stamp_geometry(root_pic, src_w_, src_h_);
    std::optional<std::uint32_t> last;
    std::uint32_t epoch = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto v = decode_area(own.grab(g.area), g);
      const double t = stamp::now_ms();
      ++samples_;
      if (v && v->frame != last) {
        // Unwrap the 16-bit number: a small step back is a late picture, not a wrap.
        std::uint32_t n = epoch | v->frame;
        // A step back of more than 0x8000 is a wrap. From 0xFFF0 to 0x0005 the gap is 0xFFEB, so
        // the epoch advances by 0x10000. From 0x0100 to 0x00F0 the gap is 0x10: the same epoch
        // applies, and the late frame gets a smaller number.
        if (last && v->frame<*last&& * last - v->frame> 0x8000) n = (epoch += 0x10000) | v->frame;
        last = v->frame;
        std::lock_guard lock(mu_);
        // The second value is the stamp's ms field resolved with stamp::unwrap_ms against the
        // sample time t. The third value is t itself.
        seen_.push_back({n, stamp::unwrap_ms(v->ms, t), t});
      }
      next += period;
      std::this_thread::sleep_until(next);
      // Once more than 20 periods behind, the schedule restarts from now rather than sampling in a
      // burst to catch up.
      if (std::chrono::steady_clock::now() > next + period * 20) next = std::chrono::steady_clock::now();
    }
  });
}

// The destructor calls this, so the sampling thread never outlives the Screen and fields it uses.
void StampSampler::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<StampSampler::Seen> StampSampler::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace norbe::window_session
