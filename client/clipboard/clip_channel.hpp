#pragma once
// What clipboard synchronisation needs of the "clip" data channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::client {

class ClipChannel {
 public:
  virtual ~ClipChannel() = default;
  // Sends one text message; returns once the stack has taken it.
  virtual Result<void> send_text(std::string_view text) = 0;
  // Replaces the message handler. It gets each message's bytes, text and binary
  // alike, one message at a time, on a thread of the stack.
  virtual void on_message(std::function<void(std::vector<std::uint8_t>)> handler) = 0;
};

}  // namespace norbe::client
