#pragma once
// A remote media track as the peer session hands it to the video tasks.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::transport {

struct RtpPacket {
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> payload;
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // "video" or "audio"
  virtual std::string kind() const = 0;
  // The negotiated codec's MIME type, e.g. "video/H264".
  virtual std::string codec_mime() const = 0;
  // The next packet in arrival order; an error once the track has ended or
  // when no packet can be delivered.
  virtual boost::asio::awaitable<Result<RtpPacket>> read_rtp() = 0;
};

using RemoteTrackPtr = std::shared_ptr<RemoteTrack>;

}  // namespace norbe::transport
