#pragma once
// RFC 6184 H.264 depacketization, non-interleaved mode: one RTP payload in,
// Annex B bytes out (every NAL unit behind a 00 00 00 01 start code).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::uint8_t kAnnexBStartCode[4] = {0, 0, 0, 1};

// The most bytes one access unit may take while it is rebuilt. The largest
// picture taken is 4096 x 4096 (kMaxPicturePixels), 65,536 macroblocks; H.264
// caps a coded 4:2:0 macroblock at 3,200 bits, so a whole picture is at most
// about 26 MB of slice data, 39 MB with worst-case emulation prevention bytes.
// 64 MiB leaves room for headers, parameter sets and SEI besides.
inline constexpr std::size_t kMaxAccessUnitBytes = std::size_t{64} << 20;

class H264Depacketizer {
 public:
  explicit H264Depacketizer(std::size_t max_access_unit = kMaxAccessUnitBytes) : max_(max_access_unit) {}

  // Appends the Annex B form of one payload to `out`, the access unit being
  // rebuilt (possibly nothing: an FU-A fragment that does not end its unit).
  // On an error `out` is left as it was and the packet counts as lost, except
  // when `out` and the open fragments would pass max_access_unit: then the
  // whole unit is dropped, its memory released, and the fragments still to
  // come of a dropped FU-A unit are refused until the next start fragment.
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
  // Bytes allocated for open fragments.
  std::size_t fragment_capacity() const { return fragments_ ? fragments_->capacity() : 0; }

 private:
  // Whether `more` bytes still fit besides `out` and the open fragments.
  bool fits(const std::vector<std::uint8_t>& out, std::size_t more) const;
  // Drops the unit being rebuilt; with fragments_follow, its FU-A fragments
  // still to come are refused.
  Error drop_oversized(std::vector<std::uint8_t>& out, bool fragments_follow);

  std::size_t max_;
  std::optional<std::vector<std::uint8_t>> fragments_;
  // The unit whose fragments are arriving was dropped as too large.
  bool dropping_fragments_ = false;
};

}  // namespace norbe::client
