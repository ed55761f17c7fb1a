#pragma once
// Text the host sends on "chat", shown as lines of the page's log.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "client/core/app_handle.hpp"
#include "transport/peer/data_channel.hpp"

namespace norbe::client {

// UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The "chat" channel's message handler: one "chat ← host: {}" log line per message.
std::function<void(transport::DataChannelMessage)> chat_handler(std::shared_ptr<AppHandle> app);

}  // namespace norbe::client
