/*
 * Turns H.264 RTP payloads into Annex B bytes appended to an access unit being rebuilt. Single NAL
 * units and STAP-A aggregates go straight into the caller's buffer. FU-A fragments gather in
 * fragments_ until an end fragment appends the rebuilt NAL. fits and drop_oversized keep the
 * buffer plus open fragments within max_, and dropping_fragments_ carries a drop across calls
 * until the next start fragment.
 */
#include "client/video/depacketizer.hpp"

#include <string>

namespace norbe::client {
namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

void put_start_code(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), std::begin(kAnnexBStartCode), std::end(kAnnexBStartCode));
}

}  // namespace

bool H264Depacketizer::fits(const std::vector<std::uint8_t>& out, std::size_t more) const {
  // An open unit will take a start code and its rebuilt header besides.
  const std::size_t held = out.size() + (fragments_ ? fragments_->size() + sizeof kAnnexBStartCode + 1 : 0);
  // Written as a subtraction so that held + more cannot overflow. With max_ 100, out of 90 bytes
  // and 3 fragment bytes, held is 98, so 2 more bytes fit and 3 do not.
  return held <= max_ && more <= max_ - held;
}

Error H264Depacketizer::drop_oversized(std::vector<std::uint8_t>& out, bool fragments_follow) {
  // Such a unit cannot be a picture we would take; give its memory back.
  std::vector<std::uint8_t>().swap(out);
  dropping_fragments_ = fragments_follow;
  fragments_.reset();
  return Error("access unit larger than " + std::to_string(max_) + " bytes; dropped");
}

Result<void> H264Depacketizer::push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // An FU-A needs its indicator and header bytes plus data, so payloads of two bytes or fewer are
  // refused for every type.
  if (payload.size() <= 2)
    return Error("rtp payload of " + std::to_string(payload.size()) + " bytes is too short for h264");
  const std::uint8_t type = payload[0] & 0x1F;

  if (type >= 1 && type <= 23) {
    if (!fits(out, sizeof kAnnexBStartCode + payload.size())) return drop_oversized(out, fragments_.has_value());
    put_start_code(out);
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }

  if (type == kStapA) {
    // On a malformed size, out is trimmed back to here, which removes the NALs of this packet
    // already copied.
    const std::size_t mark = out.size();
    std::size_t pos = 1;
    while (pos < payload.size()) {
      if (payload.size() - pos < 2) {
        out.resize(mark);
        return Error("stap-a: truncated nal unit size at byte " + std::to_string(pos));
      }
      const std::size_t size = (std::size_t{payload[pos]} << 8) | payload[pos + 1];
      pos += 2;
      if (size > payload.size() - pos) {
        out.resize(mark);
        return Error("stap-a: nal unit of " + std::to_string(size) + " bytes overruns the " +
                     std::to_string(payload.size() - pos) + " bytes left");
      }
      if (!fits(out, sizeof kAnnexBStartCode + size)) return drop_oversized(out, fragments_.has_value());
      put_start_code(out);
      out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                 payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
    }
    return {};
  }

  if (type == kFuA) {
    const std::uint8_t indicator = payload[0];
    const std::uint8_t header = payload[1];
    const bool start = header & 0x80, end = header & 0x40;
    if (dropping_fragments_ && !start) return Error("fu-a: fragment of a unit dropped as too large");
    dropping_fragments_ = false;
    // A start fragment while another unit is still open means that unit lost
    // its end: drop its bytes instead of gluing them in front of this one.
    if (start || !fragments_) fragments_.emplace();
    // A unit is open by now, so its start code and header byte are already counted. When this is
    // the end fragment, nothing is left to refuse after the drop.
    if (!fits(out, payload.size() - 2)) return drop_oversized(out, !end);
    fragments_->insert(fragments_->end(), payload.begin() + 2, payload.end());
    if (end) {
      put_start_code(out);
      // NRI comes from the indicator and the type from the FU header, so indicator 0x7C with
      // header 0x85 gives 0x65.
      out.push_back(static_cast<std::uint8_t>((indicator & 0x60) | (header & 0x1F)));
      out.insert(out.end(), fragments_->begin(), fragments_->end());
      fragments_.reset();
    }
    return {};
  }

  return Error("unsupported h264 nal unit type " + std::to_string(type));
}

}  // namespace norbe::client
