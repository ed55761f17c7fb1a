/*
 * Turns each host message on the chat channel into one page log line, decoding its bytes as UTF-8
 * with invalid sequences replaced.
 */
#include "client/core/chat.hpp"

#include "client/core/events.hpp"
#include "transport/messages/utf8.hpp"

namespace norbe::client {

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::function<void(transport::DataChannelMessage)> chat_handler(std::shared_ptr<AppHandle> app) {
  // Holding the shared_ptr keeps the app handle alive while the handler exists.
  return [app = std::move(app)](transport::DataChannelMessage message) {
    emit_log(*app, "chat \xE2\x86\x90 host: " + utf8_lossy(message.data));
  };
}

}  // namespace norbe::client
