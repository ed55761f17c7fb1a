#pragma once
// Test and benchmark support: an H.264 clip made at run time with OpenH264's
// encoder, our own RFC 6184 packetizer for it, and an in-memory remote track.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "transport/peer/remote_track.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client::testing {

using Bytes = std::vector<std::uint8_t>;

struct EncodedClip {
  std::uint32_t width = 0, height = 0;
  // Per access unit, its NAL units without start codes.
  std::vector<std::vector<Bytes>> access_units;
  // The Annex B bytes of one access unit.
  Bytes annex_b(std::size_t index) const;
};

// `frames` pictures of a moving synthetic scene (gradients, moving blocks,
// fine texture), baseline profile, one IDR every `intra_period` frames.
Result<EncodedClip> encode_clip(std::uint32_t width, std::uint32_t height, int frames, int bitrate_bps,
                                int intra_period = 0);

// RTP payloads: SPS and PPS in one STAP-A, units above `mtu` as FU-A,
// the others as single NAL unit packets; marker on each access unit's last.
std::vector<transport::RtpPacket> packetize(const EncodedClip& clip, std::size_t mtu = 1200);

// Hands out the given packets in order, then fails ("track ended").
class MemoryTrack : public transport::RemoteTrack {
 public:
  explicit MemoryTrack(std::vector<transport::RtpPacket> packets, std::string mime = "video/H264")
      : packets_(packets.begin(), packets.end()), mime_(std::move(mime)) {}
  std::string kind() const override { return "video"; }
  std::string codec_mime() const override { return mime_; }
  boost::asio::awaitable<Result<transport::RtpPacket>> read_rtp() override;
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<transport::RtpPacket> packets_;
  std::string mime_;
  int reads_ = 0;
};

}  // namespace norbe::client::testing
