#pragma once
// What the viewer client needs of the shell, and the page log line every client
// module writes through it. The real web-view shell and the headless test shell
// both implement it; nothing else in client/ sees the shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::string_view LOG_EVENT = "norbe://log";
inline constexpr std::string_view LOG_TARGET = "norbe_client";

class SessionState;
class SystemClipboard;  // client/clipboard/system_clipboard.hpp

// Writes all width * height * 4 pixel bytes of one picture into the span it is
// given; the span's old contents are unspecified.
using FrameFill = std::function<void(std::span<std::uint8_t> pixels)>;

// The page's binary channel for video frames.
class VideoChannel {
 public:
  virtual ~VideoChannel() = default;
  // Queues one binary message for the page; never waits for the page. Callable from any thread.
  virtual Result<void> send(std::vector<std::uint8_t> message) = 0;
  // Sends one frame message (width, height, then RGBA rows) whose pixels `fill`
  // writes straight into the memory the page will read, where the channel has
  // such memory. This default builds the message and hands it to send().
  virtual Result<void> send_frame(std::uint32_t width, std::uint32_t height, const FrameFill& fill) {
    std::vector<std::uint8_t> message(8 + std::size_t(width) * height * 4);
    for (int i = 0; i < 4; ++i) {
      message[i] = static_cast<std::uint8_t>(width >> (8 * i));
      message[4 + i] = static_cast<std::uint8_t>(height >> (8 * i));
    }
    fill(std::span<std::uint8_t>(message).subspan(8));
    return send(std::move(message));
  }
  // Whether the page that took the channel is gone for good, so that no later
  // message can reach it.
  virtual bool closed() const { return false; }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits an event by name to every web view; payload is one JSON text. Callable from any thread.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // The one managed value.
  virtual SessionState& state() = 0;
  // The channel handle a command argument stands for, or nullptr when the value is not one.
  virtual std::shared_ptr<VideoChannel> resolve_channel(const json::Value& arg) = 0;
  // The platform clipboard the session keeps in step with the host.
  virtual std::shared_ptr<SystemClipboard> system_clipboard() = 0;
};

// Logs the line at INFO, then emits it as "norbe://log"; a failure is logged
// (WARN "emit log failed") and dropped.
void emit_log(AppHandle& app, std::string line);

}  // namespace norbe::client
