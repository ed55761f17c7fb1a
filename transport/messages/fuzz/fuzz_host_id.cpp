// The host-ID parser: never more than nine digits' worth of value, and a
// parsed ID shows as the same nine digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/messages/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = norbe::transport::HostId::parse(text);
  if (!id.ok()) return 0;
  if (id->value > 999999999u) std::abort();
  const std::string shown = id->fmt();
  auto again = norbe::transport::HostId::parse(shown);
  if (shown.size() != 9 || !again.ok() || !(*again == *id)) std::abort();
  return 0;
}
