#pragma once
// One running clipboard sync over a fake "clip" channel; stopped at the end.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "client/clipboard/clipboard_sync.hpp"
#include "client/clipboard/tests/sync_support.hpp"

namespace norbe::client::testing {

using namespace std::chrono_literals;

// Long enough for at least two polls.
inline constexpr auto QUIET = 1200ms;

class RunningSync {
 public:
  explicit RunningSync(std::shared_ptr<SystemClipboard> clipboard)
      : channel(std::make_shared<FakeClipChannel>()), released(std::make_shared<ReleaseFlag>()) {
    handle = start_clipboard_sync(channel, std::make_shared<TrackedClipboard>(std::move(clipboard), released));
    // The worker's start value is taken before the test changes anything.
    EXPECT_TRUE(eventually([&] { return released->reads.load() >= 1; }));
  }
  ~RunningSync() { stop(); }

  // The runner's teardown; true when the worker then ended within `limit`.
  bool stop(std::chrono::milliseconds limit = 2s) {
    handle.abort();
    return released->wait(limit);
  }
  void host_sends(const std::string& json) { channel->deliver(json); }
  std::vector<std::string> sent() { return channel->sent(); }

  std::shared_ptr<FakeClipChannel> channel;
  std::shared_ptr<ReleaseFlag> released;
  rt::TaskHandle handle;
};

inline std::string text_json(const std::string& escaped) { return R"({"type":"text","value":")" + escaped + R"("})"; }

}  // namespace norbe::client::testing
