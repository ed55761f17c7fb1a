#pragma once
// What the viewer client needs of the shell. The real web-view shell and the
// headless test shell both implement it; nothing else in client/ sees the shell.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/messages/json.hpp"
#include "transport/runtime/error.hpp"

namespace norbe::client {

class SessionState;
class SystemClipboard;  // client/clipboard/system_clipboard.hpp

// The page's binary channel for video frames.
class VideoChannel {
 public:
  virtual ~VideoChannel() = default;
  // Queues one binary message for the page; never waits for the page. Callable from any thread.
  virtual Result<void> send(std::vector<std::uint8_t> message) = 0;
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

}  // namespace norbe::client
