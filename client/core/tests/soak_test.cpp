// Many sessions in one viewer process: connect, frames, disconnect, again.
// NORBE_SOAK_CYCLES sets the number of cycles (20 by default); scripts/soak
// runs the long version. Every 10 cycles, and after the last, one line gives
// the process's resident memory, threads and open file descriptors.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "client/core/tests/session_fixture.hpp"

using namespace norbe;
using namespace norbe::client::testing;

namespace {

struct Usage {
  size_t threads = 0;
  size_t fds = 0;
  long rss_kib = 0;
};

size_t entries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;  // for /proc/self/fd this counts the listing's own descriptor too, every time alike
}

Usage usage() {
  Usage u;
  u.threads = entries("/proc/self/task");
  u.fds = entries("/proc/self/fd");
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> u.rss_kib;
      break;
    }
    status.ignore(4096, '\n');
  }
  return u;
}

// Threads and descriptors that a session leaves behind wind down shortly after
// it (the clipboard worker within its polling period, the stack's own
// helpers): wait until the counts have held still for a moment.
Usage settled() {
  Usage last = usage();
  int still = 0;
  for (int i = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    Usage now = usage();
    still = (now.threads == last.threads && now.fds == last.fds) ? still + 1 : 0;
    last = now;
  }
  return last;
}

int cycles() {
  const char* v = std::getenv("NORBE_SOAK_CYCLES");
  const int n = v ? std::atoi(v) : 0;
  return n >= 2 ? n : 20;
}

void report(int cycle, const Usage& u) {
  std::printf("cycle %d: rss %ld KiB, threads %zu, fds %zu\n", cycle, u.rss_kib, u.threads, u.fds);
  std::fflush(stdout);
}

class Soak : public SessionTest {};

}  // namespace

constexpr int kBaselineCycle = 3;

TEST_F(Soak, RepeatedSessionsLeaveNoThreadOrDescriptorBehind) {
  test_host::AuthScript auth;  // clipboard granted: each session also runs a clipboard worker
  start_host(auth);
  const std::string connected = connected_status(auth.rights, false);
  const int n = cycles();
  Usage first;
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // What the test records would otherwise grow with every cycle.
    app->clear();
    capture.clear();
    video->clear();
    connect();
    ASSERT_TRUE(wait_status(connected)) << ::testing::PrintToString(app->log_lines());
    ASSERT_TRUE(app->wait_for([&](auto&) { return video->count() >= 3; }, 10s)) << "no frames";
    auto r = app->invoke("disconnect", json::Value::object());
    ASSERT_TRUE(r && r->ok);
    ASSERT_TRUE(wait_status(kClosed));
    if (i == 1) {
      report(i, usage());
    }
    // The stack makes some process-wide helpers (thread pools, a UPnP context)
    // only in the first sessions, later under load: counting starts after them.
    if (i == kBaselineCycle || (i == n && n < kBaselineCycle)) {
      first = settled();
      report(i, first);
    } else if (i % 10 == 0 && i != n) {
      report(i, usage());
    }
  }
  // A thread or descriptor that stays is a leak; one that is late is not. Fewer
  // than after the baseline cycle is no leak either: helper threads of the stack
  // (a GLib pool worker, the SCTP iterator) end on idle timers of their own.
  Usage last = usage();
  for (int i = 0; i < 200 && (last.threads > first.threads || last.fds > first.fds); ++i) {
    std::this_thread::sleep_for(100ms);
    last = usage();
  }
  report(n, last);
  EXPECT_LE(last.threads, first.threads) << "threads after the last cycle, and after the baseline cycle";
  EXPECT_LE(last.fds, first.fds) << "descriptors after the last cycle, and after the baseline cycle";
}
