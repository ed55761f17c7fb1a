#pragma once
// A WebRTC data channel as the peer layer hands it out. Shared: the session,
// the stack and the client state hold it at once. Every method may be called
// from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::transport {

enum class DataChannelState { Connecting, Open, Closing, Closed };

// The largest message the SCTP stack here hands over whole: a longer one
// reaches the channel as pieces of about this size that carry no mark of
// where the message ends. The offer states it (a=max-message-size).
inline constexpr std::size_t kMaxMessageSize = 65536;

struct DataChannelMessage {
  std::vector<std::uint8_t> data;
  bool is_binary = false;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual DataChannelState ready_state() const = 0;
  bool is_open() const { return ready_state() == DataChannelState::Open; }

  // "DataChannel is not opened" unless the channel is open.
  virtual Result<void> send_text(std::string_view text) = 0;
  virtual Result<void> send_binary(std::span<const std::uint8_t> data) = 0;

  // Replaces the message handler. It runs on a stack thread, once per message.
  // Pieces over kMaxMessageSize never reach it: they are dropped with a WARN
  // "oversized data channel message dropped".
  virtual void on_message(std::function<void(DataChannelMessage)> handler) = 0;
  // Runs `handler` once when the channel opens, at once (on this thread) when it
  // is open already; exactly once even when the opening races the install.
  virtual void on_open(std::function<void()> handler) = 0;

  // Starts closing; idempotent.
  virtual void close() = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace norbe::transport
