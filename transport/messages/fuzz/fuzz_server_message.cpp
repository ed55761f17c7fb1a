// Any frame either fails cleanly or reads to a message that survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/messages/signaling.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = norbe::transport::read_server_message(text);
  if (!msg.ok()) {
    if (msg.error().message().empty()) std::abort();
    return 0;
  }
  (void)msg->fmt_debug();
  auto again = norbe::transport::read_server_message(msg->serialize());
  if (!again.ok() || !(*again == *msg)) std::abort();
  return 0;
}
