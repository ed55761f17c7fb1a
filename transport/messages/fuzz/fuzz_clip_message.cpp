// Any "clip" message either fails with a positioned error or survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/messages/datachannel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = norbe::transport::read_clip_message(text);
  if (!msg.ok()) {
    if (msg.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = norbe::transport::read_clip_message(msg->serialize());
  if (!again.ok() || !(*again == *msg)) std::abort();
  return 0;
}
