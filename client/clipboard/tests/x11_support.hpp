#pragma once
// A GTK main loop on a thread of its own (the tests' "GTK thread") and xclip
// as another program on the same X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/clipboard/tests/sync_support.hpp"

namespace norbe::client::testing {

// The bound for clipboard calls in tests that are about content, not timing:
// test processes start their own X servers side by side on a loaded machine.
inline constexpr std::chrono::milliseconds SLOW_MACHINE_BOUND{5000};

class GtkLoop {
 public:
  // Starts the loop once per process, on a private Xvfb when there is one,
  // else on $DISPLAY; false when neither works.
  static bool ensure() {
    static GtkLoop* loop = [] {
      auto* l = new GtkLoop;
      if (!l->start()) {
        delete l;
        return static_cast<GtkLoop*>(nullptr);
      }
      ::testing::AddGlobalTestEnvironment(new Stopper(l));
      return l;
    }();
    return loop != nullptr;
  }

  // Runs `f` on the GTK thread and waits for it.
  template <class F>
  static void run(F f) {
    struct Call {
      F f;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } call{std::move(f), {}, {}};
    g_main_context_invoke(
        nullptr,
        [](gpointer d) -> gboolean {
          auto* c = static_cast<Call*>(d);
          c->f();
          std::lock_guard lock(c->mu);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mu);
    call.cv.wait_for(lock, std::chrono::seconds(10), [&] { return call.done; });
  }

 private:
  struct Stopper : ::testing::Environment {
    explicit Stopper(GtkLoop* loop) : l(loop) {}
    void TearDown() override { l->stop(); }
    GtkLoop* l;
  };

  bool start() {
    if (!start_private_server() && !std::getenv("DISPLAY")) return false;
    setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus in tests
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      loop_ = g_main_loop_new(nullptr, FALSE);
      // Creating GTK's clipboard machinery is slow the first time; do it before any test call.
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      ready.set_value(true);
      g_main_loop_run(loop_);
    });
    if (!f.get()) {
      thread_.join();
      return false;
    }
    return true;
  }

  // Tests in parallel must not share one CLIPBOARD selection, so each test
  // process gets an X server of its own; it dies with this thread's process.
  static bool start_private_server() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (access(xvfb, X_OK) != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    char fd_text[16];
    std::snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(xvfb, xvfb, "-displayfd", fd_text, "-screen", "0", "640x480x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    number.resize(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }

  void stop() {
    if (!thread_.joinable()) return;
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

#define NORBE_REQUIRE_DISPLAY()                                                                                 \
  do {                                                                                                          \
    if (!::norbe::client::testing::GtkLoop::ensure()) GTEST_SKIP() << "needs Xvfb or an X display in $DISPLAY"; \
  } while (0)

// Output of a shell command, bounded by `timeout`; nullopt when it failed.
inline std::optional<std::string> run_command(const std::string& cmd) {
  FILE* p = popen(("timeout 5 " + cmd).c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

// Another program copies `bytes` (with the given target) to CLIPBOARD.
inline void other_program_copies(const std::string& bytes, const std::string& target = "UTF8_STRING") {
  char path[] = "/tmp/norbe-clip-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // xclip forks a child that serves the selection until someone else owns it.
  const auto out = run_command("xclip -selection clipboard -t " + target + " -i " + path + " >/dev/null 2>&1");
  unlink(path);
  ASSERT_TRUE(out.has_value()) << "xclip -i failed";
  // xclip claims the selection from its background child; wait until it serves it.
  ASSERT_TRUE(eventually([&] {
    return run_command("xclip -selection clipboard -t " + target + " -o 2>/dev/null") == bytes;
  })) << "xclip never served the copied bytes";
}

// What another program pastes from CLIPBOARD as UTF8_STRING.
inline std::optional<std::string> other_program_pastes() {
  return run_command("xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null");
}

}  // namespace norbe::client::testing
