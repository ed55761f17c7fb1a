#pragma once
// RFC 6184 H.264 depacketization, non-interleaved mode: one RTP payload in,
// Annex B bytes out (every NAL unit behind a 00 00 00 01 start code).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::uint8_t kAnnexBStartCode[4] = {0, 0, 0, 1};

class H264Depacketizer {
 public:
  // Appends the Annex B form of one payload to `out` (possibly nothing: an
  // FU-A fragment that does not end its unit). On an error `out` is left as it
  // was and the packet counts as lost.
  Result<void> push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

  // The same, into a fresh buffer.
  Result<std::vector<std::uint8_t>> depacketize(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    auto r = push(payload, out);
    if (!r) return std::move(r).error();
    return out;
  }

  // Whether FU-A fragments of an unfinished unit are held.
  bool has_open_fragment() const { return fragments_.has_value(); }

 private:
  std::optional<std::vector<std::uint8_t>> fragments_;
};

}  // namespace norbe::client
