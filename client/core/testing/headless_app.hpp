#pragma once
// A shell without a window for tests: records every emitted event in order,
// hands out recording video channels and an in-memory clipboard.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/clipboard/system_clipboard.hpp"
#include "client/core/app_handle.hpp"
#include "client/core/commands.hpp"
#include "client/core/state.hpp"

namespace norbe::client::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

// Records the binary messages sent to it.
class RecordingVideoChannel : public VideoChannel {
 public:
  Result<void> send(std::vector<std::uint8_t> message) override;
  bool closed() const override;
  std::vector<std::vector<std::uint8_t>> messages() const;
  size_t count() const;
  // As when the page's web process ends: every later send fails.
  void close_page();
  size_t refused() const;
  void clear();  // forgets what was recorded; count() starts again at 0

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> messages_;
  bool closed_ = false;
  size_t refused_ = 0;
};

// A clipboard in memory; every write is recorded.
class MemoryClipboard : public SystemClipboard {
 public:
  Result<std::string> read_text() override;
  Result<void> write_text(const std::string& text) override;
  void set(std::optional<std::string> text);
  std::vector<std::string> writes() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
};

class HeadlessApp : public AppHandle, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create();

  Result<void> emit(std::string_view event, std::string payload_json) override;
  SessionState& state() override { return *state_; }
  // Resolves {"__channel": id} for a channel made by add_channel.
  std::shared_ptr<VideoChannel> resolve_channel(const json::Value& arg) override;
  std::shared_ptr<SystemClipboard> system_clipboard() override;

  // A new recording channel and the argument that stands for it.
  std::pair<std::shared_ptr<RecordingVideoChannel>, json::Value> add_channel();
  void set_clipboard(std::shared_ptr<SystemClipboard> clipboard);
  // While set, every emit fails with this text (and is not recorded).
  void fail_emits(std::optional<std::string> error_text);

  std::vector<EmittedEvent> events() const;
  // The payloads of one event name, in order (log lines are JSON strings).
  std::vector<std::string> payloads(std::string_view event) const;
  // The decoded "norbe://log" lines, in order.
  std::vector<std::string> log_lines() const;
  // The "norbe://status" payloads, in order.
  std::vector<std::string> statuses() const;
  void clear();
  // Waits until pred(events) holds; false on timeout. pred runs unlocked and
  // is polled, so it may also look at other state.
  bool wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred, std::chrono::milliseconds timeout);
  // Waits for a status payload equal to `status` (after `from` statuses); false on timeout.
  bool wait_for_status(const std::string& status, std::chrono::milliseconds timeout, size_t from = 0);
  bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout);

  // Runs one command through command_router and waits for its answer (from a
  // plain thread). nullopt when the router did not take the name or no answer
  // came within the timeout.
  std::optional<CommandReply> invoke(const std::string& name, json::Value args,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  HeadlessApp() = default;
  std::unique_ptr<SessionState> state_ = std::make_unique<SessionState>();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::optional<std::string> fail_;
  std::map<std::uint64_t, std::shared_ptr<RecordingVideoChannel>> channels_;
  std::uint64_t next_channel_ = 1;
  std::shared_ptr<SystemClipboard> clipboard_;
};

}  // namespace norbe::client::testing
