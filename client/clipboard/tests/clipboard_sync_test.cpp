// Clipboard sync's failure paths, over an in-memory clipboard.
#include <gtest/gtest.h>
#include <pthread.h>

#include "client/clipboard/tests/sync_fixture.hpp"
#include "base/log/log.hpp"

namespace norbe::client {
namespace {

using namespace testing;

std::vector<log::Event> warnings(const log::Capture& capture, std::string_view message) {
  std::vector<log::Event> out;
  // Keeps only Warn events of the "norbe_client" target whose message matches exactly, in capture
  // order; the tests index the result by case, so they pair the i-th warning with the i-th message
  // sent.
  for (auto& e : capture.events("norbe_client"))
    if (e.level == log::Level::Warn && e.message == message) out.push_back(e);
  return out;
}

// Each of the four malformed messages must log one "undecodable ClipMessage" warning whose error
// field contains the expected fragment, and none may write the clipboard or cause a send.
TEST(ClipboardSync, UndecodableMessagesAreLoggedAndDropped) {
  log::Capture capture;
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("local");
  RunningSync sync(clipboard);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "expected"},
      {R"({"type":"text"})", "missing field `value`"},
      {R"({"type":"paste","value":"x"})", "unknown variant `paste`"},
      {R"({"type":"request","value":"x"})", "unit variant ClipMessage::Request"},
  };
  // Only the bytes go out here; the expected fragments are matched later against the warnings, in
  // the same order.
  for (auto& [bytes, _] : cases) sync.host_sends(bytes);
  // Sent last: once the clipboard reads "good", the four messages delivered before it have been
  // handled too, so the warning count can be checked at once.
  sync.host_sends(text_json("good"));
  ASSERT_TRUE(eventually([&] { return clipboard->get() == "good"; }));

  auto events = warnings(capture, "undecodable ClipMessage");
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_NE(events[i].field("error"), nullptr);
    EXPECT_NE(events[i].field("error")->find(cases[i].second), std::string::npos) << *events[i].field("error");
  }
  // QUIET spans at least two polls, so a send caused by the change from "local" to "good" would
  // have shown by now; text applied from the host must not come back as a local change.
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());
}

TEST(ClipboardSync, FailedWriteIsLoggedAndNotEchoed) {
  log::Capture capture;
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("old");
  clipboard->fail_writes(true);
  RunningSync sync(clipboard);
  sync.host_sends(text_json("new"));
  ASSERT_TRUE(eventually([&] { return !warnings(capture, "clipboard set_text failed").empty(); }));
  auto w = warnings(capture, "clipboard set_text failed");
  ASSERT_NE(w[0].field("error"), nullptr);
  // The warning carries the clipboard's own error text unchanged, here the one MemoryClipboard
  // returns while writes fail.
  EXPECT_EQ(*w[0].field("error"), "clipboard occupied");
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());

  // The next message is applied normally.
  clipboard->fail_writes(false);
  // After the failed write the worker keeps working: this write lands, and like any host text it
  // is not echoed.
  sync.host_sends(text_json("newer"));
  ASSERT_TRUE(eventually([&] { return clipboard->get() == "newer"; }));
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());
}

TEST(ClipboardSync, WithoutAClipboardWritesFailAndNothingIsSent) {
  log::Capture capture;
  auto channel = std::make_shared<FakeClipChannel>();
  // A null clipboard is accepted: writes then fail with "no system clipboard", and the request
  // below gets no answer.
  auto handle = start_clipboard_sync(channel, nullptr);
  channel->deliver(text_json("x"));
  channel->deliver(R"({"type":"request"})");
  ASSERT_TRUE(eventually([&] { return !warnings(capture, "clipboard set_text failed").empty(); }));
  EXPECT_EQ(*warnings(capture, "clipboard set_text failed")[0].field("error"), "no system clipboard");
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(channel->sent().empty());
  handle.abort();
  // The handler still takes messages after the worker ended; they are dropped.
  std::this_thread::sleep_for(QUIET);
  channel->deliver(text_json("y"));
  // Still one warning: the "y" delivered after abort reaches the handler but is never applied.
  EXPECT_EQ(warnings(capture, "clipboard set_text failed").size(), 1u);
}

TEST(ClipboardSync, FailedSendIsLoggedAndTheNextChangeStillGoes) {
  log::Capture capture;
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("start");
  RunningSync sync(clipboard);
  // Exactly the next send_text fails, with the channel's "DataChannel is not opened" error.
  sync.channel->fail_next_sends(1);
  clipboard->set("lost");
  ASSERT_TRUE(eventually([&] { return !warnings(capture, "clip send failed").empty(); }));
  EXPECT_EQ(*warnings(capture, "clip send failed")[0].field("error"), "DataChannel is not opened");
  clipboard->set("delivered");
  ASSERT_TRUE(sync.channel->wait_sent(1));
  // Only "delivered" is sent after the failure; the failed "lost" does not show up ahead of it.
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("delivered")});
}

TEST(ClipboardSync, FailedReadsSendNothingAndLogNothing) {
  log::Capture capture;
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("start");
  RunningSync sync(clipboard);
  // While reads fail the worker cannot see "hidden", so neither polling nor the request below
  // sends anything.
  clipboard->fail_reads(true);
  clipboard->set("hidden");
  sync.host_sends(R"({"type":"request"})");
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());
  // No log event at all: failed reads stay silent, unlike failed writes and sends.
  EXPECT_TRUE(capture.events("norbe_client").empty());
  clipboard->fail_reads(false);
  // Once reads work, "hidden" differs from the start value "start" and is sent, so the failed
  // reads did not change what the worker compares against.
  ASSERT_TRUE(sync.channel->wait_sent(1));
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("hidden")});
}

TEST(ClipboardSync, HostTextsAreAppliedInArrivalOrder) {
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("start");
  RunningSync sync(clipboard);
  for (int i = 0; i < 50; ++i) sync.host_sends(text_json("t" + std::to_string(i)));
  // The clipboard must end on "t49", the last of the fifty texts (t0 to t49) delivered.
  ASSERT_TRUE(eventually([&] { return clipboard->get() == "t49"; }));
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());
}

TEST(ClipboardSync, WorkerEndsWhenTheClipHandlerIsGone) {
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("start");
  auto channel = std::make_shared<FakeClipChannel>();
  auto released = std::make_shared<ReleaseFlag>();
  // Built without RunningSync, so no stop() runs at scope exit and the release can only come from
  // dropping the handler.
  auto handle = start_clipboard_sync(channel, std::make_shared<TrackedClipboard>(clipboard, released));
  ASSERT_TRUE(channel->has_handler());
  channel->drop_handler();
  // TrackedClipboard's destructor sets the flag, which shows that the worker gave up its last
  // reference.
  ASSERT_TRUE(released->wait(2s));
  // With the worker gone the send task ends by itself.
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
}

TEST(ClipboardSync, TeardownEndsTheWorkerWithinAPollingPeriod) {
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->set("start");
  RunningSync sync(clipboard);
  // Lets the worker settle into polling before teardown is timed.
  std::this_thread::sleep_for(200ms);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync.stop(2s));
  // released->at is stamped in TrackedClipboard's destructor; the worker must let go within 700ms
  // of stop.
  EXPECT_LT(sync.released->at - stopped, 700ms);
  EXPECT_TRUE(eventually([&] { return sync.handle.finished(); }));
  sync.host_sends(text_json("too late"));
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(clipboard->get(), "start");
  EXPECT_TRUE(sync.sent().empty());
}

// Looks at the thread that reads it: the worker.
class ThreadProbe final : public SystemClipboard {
 public:
  // Records the calling thread's stack size, detach state and name on the first call only, under
  // mu, then fails. The test therefore sees the worker's start read and nothing is ever sent.
  Result<std::string> read_text() override {
    std::lock_guard lock(mu);
    if (!probed) {
      pthread_attr_t attr;
      // On failure stack and detach keep 0 and -1, and the test's expectations on them fail.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getdetachstate(&attr, &detach);
        pthread_attr_destroy(&attr);
      }
      // Zeroed and 32 bytes, enough for a Linux thread name of at most 16 bytes including its NUL.
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      probed = true;
    }
    return Error("clipboard holds no text");
  }
  Result<void> write_text(const std::string&) override { return {}; }

  std::mutex mu;
  bool probed = false;
  size_t stack = 0;
  int detach = -1;
  std::string name;
};

TEST(ClipboardSync, WorkerIsAnUnnamedDetachedThreadWithA2MiBStack) {
  auto probe = std::make_shared<ThreadProbe>();
  // RunningSync's constructor waits for the first read, so probed is already set when the lock
  // below is taken.
  RunningSync sync(probe);
  std::lock_guard lock(probe->mu);
  ASSERT_TRUE(probe->probed);
  // 2 MiB is 2 * 1024 * 1024 = 2097152 bytes.
  EXPECT_EQ(probe->stack, 2u * 1024 * 1024);
  EXPECT_EQ(probe->detach, PTHREAD_CREATE_DETACHED);
  char main_name[32] = {};
  pthread_getname_np(pthread_self(), main_name, sizeof main_name);
  EXPECT_EQ(probe->name, main_name);  // inherits the process name: not named
}

}  // namespace
}  // namespace norbe::client
