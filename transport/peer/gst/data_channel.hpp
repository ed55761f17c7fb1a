#pragma once
// A WebRTC data channel handle. Shared: the session, the stack and the client
// state hold it at once. Every method may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/error.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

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
  // Takes its own reference of `channel`.
  explicit DataChannel(GstWebRTCDataChannel* channel);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  DataChannelState ready_state() const;
  bool is_open() const { return ready_state() == DataChannelState::Open; }

  // "DataChannel is not opened" unless the channel is open.
  Result<void> send_text(std::string_view text);
  Result<void> send_binary(std::span<const std::uint8_t> data);

  // Replaces the message handler. It runs on a stack thread, once per message.
  // Pieces over kMaxMessageSize never reach it: they are dropped with a WARN
  // "oversized data channel message dropped".
  void on_message(std::function<void(DataChannelMessage)> handler);
  // Runs `handler` once when the channel opens, at once (on this thread) when it
  // is open already; exactly once even when the opening races the install.
  void on_open(std::function<void()> handler);

  // Starts closing; idempotent.
  void close();

  GstWebRTCDataChannel* raw() const { return channel_; }

  struct Slots;

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<Slots> slots_;
  unsigned long message_string_id_ = 0;
  unsigned long message_data_id_ = 0;
  unsigned long open_id_ = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace norbe::transport
