#pragma once
// The WebRTC stack behind a small interface: one peer connection with its
// transceivers and data channels. Handlers run on the stack's own threads;
// asynchronous operations complete on the awaiting coroutine's executor.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/peer/data_channel.hpp"
#include "transport/peer/remote_track.hpp"
#include "base/runtime/error.hpp"

namespace norbe::transport::webrtc {

enum class MediaKind { Audio, Video };

struct CodecSpec {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;                        // "a=1;b=2", in the order the SDP shall carry them
  std::vector<std::string> rtcp_feedback;  // "nack", "nack pli", "ccm fir", "transport-cc"
  std::uint8_t payload_type = 0;
  std::string stats_id;
};

// The codecs the peer connection may negotiate: at most one per kind.
class MediaEngine {
 public:
  Result<void> register_codec(const CodecSpec& codec, MediaKind kind);
  const std::optional<CodecSpec>& video() const { return video_; }

 private:
  std::optional<CodecSpec> video_;
};

struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServerConfig> ice_servers;
};

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Offer;
  std::string sdp;
  // Parses `sdp` as an answer; the stack's error when it is not an SDP text.
  static Result<SessionDescription> parse_answer(const std::string& sdp);
};

struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// A local candidate as the stack reports it.
struct IceCandidate {
  std::string attribute;  // as the stack wrote it
  std::uint32_t mline_index = 0;
  // The JSON form's members; fails when the text is no candidate attribute.
  Result<IceCandidateInit> to_json() const;
};

// Checks the text of a remote candidate before it reaches the stack, which
// in this version reports nothing about a candidate it cannot use.
Result<void> validate_candidate_attribute(const std::string& text);

struct DataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time;
  std::optional<std::string> protocol;
  std::optional<std::uint16_t> negotiated_id;
};

class PeerConnection {
 public:
  using TrackHandler = std::function<void(RemoteTrackPtr)>;
  using CandidateHandler = std::function<void(std::optional<IceCandidate>)>;
  // Called once with what the stack reported: the association or transport
  // failed or closed, or the pipeline hit an error.
  using LossHandler = std::function<void(std::string)>;

  // Builds and starts the pipeline. Errors: an ICE server entry the stack refuses.
  static boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create(const MediaEngine& engine,
                                                                                Configuration config);

  // Closes every data channel, stops the pipeline and releases it.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  boost::asio::awaitable<Result<void>> add_recvonly_transceiver(MediaKind kind);
  boost::asio::awaitable<Result<DataChannelPtr>> create_data_channel(const std::string& label,
                                                                     const DataChannelInit& init);
  void on_track(TrackHandler handler);
  void on_local_candidate(CandidateHandler handler);
  // A transient ICE "disconnected" is not a loss; "failed" and "closed" are.
  // Not called for the close made by this object's own release.
  void on_lost(LossHandler handler);
  // The offer states kMaxMessageSize as its max-message-size.
  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<void>> set_local_description(const SessionDescription& desc);
  boost::asio::awaitable<Result<void>> set_remote_description(const SessionDescription& desc);
  boost::asio::awaitable<Result<void>> add_ice_candidate(const IceCandidateInit& init);

  // Shared with the stack's callbacks.
  struct Shared;

 private:
  PeerConnection();
  // The stack's own objects, known only to its implementation.
  struct Members;
  std::unique_ptr<Members> m_;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

}  // namespace norbe::transport::webrtc
