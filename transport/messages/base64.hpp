#pragma once
// Standard base64 (A-Z a-z 0-9 + /) with "=" padding, and a strict decoder:
// canonical padding, zero unused bits, no blanks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe {

std::string base64_encode(std::span<const uint8_t> bytes);

// Refusals: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace norbe
