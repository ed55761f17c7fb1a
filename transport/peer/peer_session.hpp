#pragma once
// The client side of a WebRTC session with a host: the receive-only H.264
// transceiver, the six data channels, the offer/answer/candidate handshake,
// and the handlers that carry the stack's events into the runtime's queues.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "transport/peer/data_channel.hpp"
#include "transport/peer/peer_connection.hpp"
#include "transport/peer/remote_track.hpp"
#include "base/runtime/error.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::transport {

inline constexpr std::string_view PEER_TARGET = "norbe_transport::peer";

// The one codec offered: Constrained Baseline 3.1, packetization mode 1.
extern const webrtc::CodecSpec VIDEO_CODEC;

inline constexpr std::array<std::string_view, 6> CHANNEL_LABELS = {"auth", "ctrl", "clip", "files", "chat", "meta"};

// Options of a channel by label; "no init for {}" for any other label.
Result<webrtc::DataChannelInit> data_channel_init(std::string_view label);

// The six channels of an established session.
struct SessionChannels {
  DataChannelPtr auth;
  DataChannelPtr ctrl;
  DataChannelPtr clip;
  DataChannelPtr files;
  DataChannelPtr chat;
  DataChannelPtr meta;

  // Takes the six labels out of the map; a missing one stops the program
  // ("auth missing", ...). Other entries are released.
  static SessionChannels from_map(std::map<std::string, DataChannelPtr> map);
};

// Counts channels found open; wakes the handshake.
struct ChannelOpenTracker {
  std::shared_ptr<std::atomic<std::uint32_t>> open_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<rt::Notify> open_notify = std::make_shared<rt::Notify>();
};

void on_channel_open(const ChannelOpenTracker& tracker);
// Counts the channel once: at once when open already, else when it opens.
void watch_channel_open(const ChannelOpenTracker& tracker, const DataChannelPtr& channel);

using AuthBytes = std::vector<std::uint8_t>;

// The stack-side handlers. They only convert and push; none waits.
void forward_video_track(const rt::Sender<RemoteTrackPtr>& tracks, RemoteTrackPtr track);
void forward_local_candidate(const rt::Sender<std::string>& candidates, std::optional<webrtc::IceCandidate> candidate);
void forward_auth_message(const rt::Sender<AuthBytes>& inbox, DataChannelMessage message);
rt::Receiver<AuthBytes> attach_auth_inbox(const DataChannelPtr& auth);

// What the handshake reads of one message of the session queue.
struct SessionSignal {
  enum class Kind { Answer, Ice, Bye, Other };
  Kind kind = Kind::Other;
  std::string text;   // the answer's SDP or the candidate
  std::string debug;  // debug form, for Other
};

// How the handshake uses a session subscription. Specialised for each
// subscription type:
//   static std::string session_id(Sub&);
//   static auto arm(Sub&);                  // select arm, output optional<Msg>
//   static SessionSignal read(const Msg&);
//   static Result<void> send_offer(Sub&, const std::string& session, const std::string& sdp);
//   static Result<void> send_ice(Sub&, const std::string& session, const std::string& candidate);
template <class Sub>
struct SubscriptionTraits;

// Stops the program for a broken invariant.
[[noreturn]] void broken_invariant(const char* message);

// Declared in the reverse order of release: the peer connection goes first.
class PeerSession {
 public:
  // What the stack reported when the peer connection was lost (at most one).
  rt::Receiver<std::string> lost;
  std::optional<rt::Receiver<RemoteTrackPtr>> tracks;
  std::shared_ptr<void> local_track;  // never set by the viewer
  std::string session;
  rt::Receiver<AuthBytes> auth_inbox;
  rt::Receiver<std::string> local_candidates;
  SessionChannels channels;
  webrtc::PeerConnectionPtr peer;

  // Offers, exchanges candidates and returns once the answer is applied and
  // all six channels are open. No time limit.
  template <class IceServers, class Sub>
  static rt::Task<Result<PeerSession>> establish(IceServers ice_servers, Sub& subscription);

  // Applies one remote candidate; "add_ice_candidate" above the stack's error.
  rt::Task<Result<void>> add_ice_candidate(const std::string& candidate);
  // None once the queue has ended.
  rt::Task<std::optional<std::string>> next_local_candidate();
  rt::Task<std::optional<AuthBytes>> next_auth_message();
};

// Stack steps of establishment that do not depend on the subscription.
rt::Task<Result<webrtc::PeerConnectionPtr>> build_peer_connection(std::vector<webrtc::IceServerConfig> ice_servers);

// What establish has made by the time the offer is ready to go.
struct PreparedSession {
  webrtc::PeerConnectionPtr peer;
  std::map<std::string, DataChannelPtr> table;
  ChannelOpenTracker tracker;
  rt::Receiver<AuthBytes> auth_inbox;
  rt::Receiver<RemoteTrackPtr> tracks;
  rt::Receiver<std::string> local_candidates;
  rt::Receiver<std::string> lost;
  webrtc::SessionDescription offer;
};
// Everything up to the offer: peer connection, transceiver, handlers, channels,
// offer and local description.
rt::Task<Result<PreparedSession>> prepare_session(std::vector<webrtc::IceServerConfig> ice_servers);

// Applies the answer: parse, then set as the remote description.
rt::Task<Result<void>> apply_answer(webrtc::PeerConnection& peer, const std::string& sdp);

template <class Sub>
rt::Task<Result<rt::Receiver<std::string>>> run_handshake(webrtc::PeerConnectionPtr peer, Sub& subscription,
                                                          ChannelOpenTracker tracker,
                                                          rt::Receiver<std::string> local_candidates,
                                                          std::string session) {
  using Traits = SubscriptionTraits<Sub>;
  bool answered = false;
  for (;;) {
    if (answered && tracker.open_count->load() == CHANNEL_LABELS.size()) break;
    const bool candidates_open = static_cast<bool>(local_candidates);
    auto ev = co_await rt::select(Traits::arm(subscription), rt::when(candidates_open, rt::on_recv(local_candidates)),
                                  rt::on_notified(*tracker.open_notify));
    if (ev.index() == 0) {
      auto& msg = std::get<0>(ev);
      if (!msg) co_return Error("signaling closed mid-handshake");
      SessionSignal sig = Traits::read(*msg);
      switch (sig.kind) {
        case SessionSignal::Kind::Answer:
          if (answered) {
            log::warn(PEER_TARGET, "host received unexpected Answer — ignoring");
            break;
          }
          if (auto r = co_await apply_answer(*peer, sig.text); !r) co_return std::move(r).error();
          answered = true;
          break;
        case SessionSignal::Kind::Ice: {
          webrtc::IceCandidateInit init{sig.text, std::nullopt, std::nullopt, std::nullopt};
          if (auto r = co_await peer->add_ice_candidate(init); !r)
            log::warn(PEER_TARGET, "add_ice_candidate failed", {{"error", r.error().chain()}});
          break;
        }
        case SessionSignal::Kind::Bye: co_return Error("peer closed session during handshake");
        case SessionSignal::Kind::Other:
          log::debug(PEER_TARGET, "ignoring off-session signaling message", {{"other", sig.debug}});
          break;
      }
    } else if (ev.index() == 1) {
      auto& cand = std::get<1>(ev);
      if (!cand) {
        // Only when the stack has let go of the handler.
        local_candidates = rt::Receiver<std::string>();
        continue;
      }
      if (auto r = Traits::send_ice(subscription, session, *cand); !r) co_return std::move(r).error();
    }
    // Index 2: an open signal; the next pass reads the count.
  }
  co_return std::move(local_candidates);
}

template <class IceServers, class Sub>
rt::Task<Result<PeerSession>> PeerSession::establish(IceServers ice_servers, Sub& subscription) {
  using Traits = SubscriptionTraits<Sub>;
  std::vector<webrtc::IceServerConfig> servers;
  for (auto& s : ice_servers) servers.push_back(webrtc::IceServerConfig{s.urls, s.username, s.credential});
  auto prepared = co_await prepare_session(std::move(servers));
  if (!prepared) co_return std::move(prepared).error();
  PreparedSession p = std::move(prepared).value();
  std::string session = Traits::session_id(subscription);
  if (auto r = Traits::send_offer(subscription, session, p.offer.sdp); !r) co_return std::move(r).error();
  auto handshake = co_await run_handshake(p.peer, subscription, p.tracker, std::move(p.local_candidates), session);
  if (!handshake) co_return std::move(handshake).error();
  PeerSession out;
  out.channels = SessionChannels::from_map(std::move(p.table));
  out.peer = std::move(p.peer);
  out.local_candidates = std::move(handshake).value();
  out.auth_inbox = std::move(p.auth_inbox);
  out.session = std::move(session);
  out.tracks = std::move(p.tracks);
  out.lost = std::move(p.lost);
  co_return std::move(out);
}

}  // namespace norbe::transport
