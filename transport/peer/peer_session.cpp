/*
 * Builds one WebRTC session for the peer: prepare_session creates a connection whose only codec is
 * H264, adds a receive-only video transceiver and one data channel per label, then creates the
 * offer and sets it as the local description. Stack callbacks, which run on the stack's threads,
 * are turned into unbounded queues for video tracks, local candidate strings, loss reasons and
 * auth-channel bytes; the returned PreparedSession owns their receiving ends. After the offer goes
 * out, apply_answer sets the remote answer, and add_ice_candidate feeds in the remote candidates.
 */
#include "transport/peer/peer_session.hpp"

#include "base/runtime/fatal.hpp"

namespace norbe::transport {

// Clock rate 90000, channels 0 (not used for video), payload type 102, empty stats_id; the fmtp
// pairs stay in the order the offer carries them.
const webrtc::CodecSpec VIDEO_CODEC{
    "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102, ""};

void broken_invariant(const char* message) { fatal(message); }

// A label not listed here returns an error, and prepare_session then abandons the whole session.
Result<webrtc::DataChannelInit> data_channel_init(std::string_view label) {
  // Only ordered is set, so the stack's default retransmission applies: these are the reliable,
  // in-order channels.
  webrtc::DataChannelInit reliable;
  reliable.ordered = true;
  // Unordered with zero retransmits: a lost "ctrl" or "meta" message is dropped rather than
  // resent.
  webrtc::DataChannelInit unreliable;
  unreliable.ordered = false;
  unreliable.max_retransmits = 0;
  if (label == "auth" || label == "clip" || label == "files" || label == "chat") return reliable;
  if (label == "ctrl" || label == "meta") return unreliable;
  return Error("no init for " + std::string(label));
}

// The map is taken by value, so erasing entries never touches the caller's table. A missing label
// ends the process through fatal; labels other than the six listed are left behind and discarded.
SessionChannels SessionChannels::from_map(std::map<std::string, DataChannelPtr> map) {
  auto take = [&](const char* label, const char* missing) {
    auto it = map.find(label);
    if (it == map.end()) broken_invariant(missing);
    DataChannelPtr ch = std::move(it->second);
    map.erase(it);
    return ch;
  };
  SessionChannels out;
  out.auth = take("auth", "auth missing");
  out.ctrl = take("ctrl", "ctrl missing");
  out.clip = take("clip", "clip missing");
  out.files = take("files", "files missing");
  out.chat = take("chat", "chat missing");
  out.meta = take("meta", "meta missing");
  return out;
}

void on_channel_open(const ChannelOpenTracker& tracker) {
  // The count is raised before the notify so that a woken waiter reads the new value.
  tracker.open_count->fetch_add(1);
  tracker.open_notify->notify_one();
}

void watch_channel_open(const ChannelOpenTracker& tracker, const DataChannelPtr& channel) {
  // A channel that is already open is counted at once, since no later open event would come for
  // it.
  if (channel->is_open()) {
    on_channel_open(tracker);
    return;
  }
  // The handle runs the handler once, also when the channel opens meanwhile.
  channel->on_open([tracker] { on_channel_open(tracker); });
}

void forward_video_track(const rt::Sender<RemoteTrackPtr>& tracks, RemoteTrackPtr track) {
  // Null tracks and audio tracks are dropped; only video reaches the queue.
  if (!track || track->kind() != "video") return;
  // The send is made on a non-const copy because the sender arrives as a const reference.
  rt::Sender<RemoteTrackPtr> tx = tracks;
  tx.send(std::move(track));
}

void forward_local_candidate(const rt::Sender<std::string>& candidates, std::optional<webrtc::IceCandidate> candidate) {
  if (!candidate) return;  // end of gathering
  auto json = candidate->to_json();
  if (!json) {
    log::warn(PEER_TARGET, "ice candidate to_json failed", {{"error", json.error().chain()}});
    return;
  }
  rt::Sender<std::string> tx = candidates;
  // Only the candidate text is queued; the mid and m-line index that to_json produced are not
  // passed on.
  tx.send(std::move(json.value().candidate));
}

void forward_auth_message(const rt::Sender<AuthBytes>& inbox, DataChannelMessage message) {
  rt::Sender<AuthBytes> tx = inbox;
  tx.send(std::move(message.data));
}

rt::Receiver<AuthBytes> attach_auth_inbox(const DataChannelPtr& auth) {
  auto [tx, rx] = rt::unbounded<AuthBytes>();
  auth->on_message([tx](DataChannelMessage m) { forward_auth_message(tx, std::move(m)); });
  return std::move(rx);
}

rt::Task<Result<void>> PeerSession::add_ice_candidate(const std::string& candidate) {
  // Only the candidate text is given; the mid, m-line index and username fragment are left empty.
  webrtc::IceCandidateInit init{candidate, std::nullopt, std::nullopt, std::nullopt};
  auto r = co_await peer->add_ice_candidate(init);
  if (!r) co_return std::move(r).error().context("add_ice_candidate");
  co_return Result<void>{};
}

rt::Task<std::optional<std::string>> PeerSession::next_local_candidate() { co_return co_await local_candidates.recv(); }

rt::Task<std::optional<AuthBytes>> PeerSession::next_auth_message() { co_return co_await auth_inbox.recv(); }

// H264 is the only codec registered, so the offer proposes nothing else for video.
rt::Task<Result<webrtc::PeerConnectionPtr>> build_peer_connection(std::vector<webrtc::IceServerConfig> ice_servers) {
  webrtc::MediaEngine engine;
  if (auto r = engine.register_codec(VIDEO_CODEC, webrtc::MediaKind::Video); !r) co_return std::move(r).error();
  webrtc::Configuration config;
  config.ice_servers = std::move(ice_servers);
  auto pc = co_await webrtc::PeerConnection::create(engine, std::move(config));
  if (!pc) co_return std::move(pc).error();
  co_return std::move(pc).value();
}

rt::Task<Result<PreparedSession>> prepare_session(std::vector<webrtc::IceServerConfig> ice_servers) {
  auto built = co_await build_peer_connection(std::move(ice_servers));
  if (!built) co_return std::move(built).error();
  webrtc::PeerConnectionPtr peer = std::move(built).value();

  // The transceiver must exist before create_offer, or the offer would have no video section.
  if (auto r = co_await peer->add_recvonly_transceiver(webrtc::MediaKind::Video); !r)
    co_return std::move(r).error().context("add recvonly video transceiver");

  // No structured bindings here: GCC 12 mishandles them inside coroutines.
  auto track_queue = rt::unbounded<RemoteTrackPtr>();
  rt::Sender<RemoteTrackPtr> track_tx = std::move(track_queue.first);
  rt::Receiver<RemoteTrackPtr> track_rx = std::move(track_queue.second);
  // Registered before the offer is made, so no track event can arrive without a handler.
  peer->on_track([track_tx](RemoteTrackPtr t) { forward_video_track(track_tx, std::move(t)); });

  std::map<std::string, DataChannelPtr> table;
  ChannelOpenTracker tracker;
  std::optional<rt::Receiver<AuthBytes>> auth_slot;
  for (std::string_view label : CHANNEL_LABELS) {
    auto init = data_channel_init(label);
    if (!init) co_return std::move(init).error();
    // The channels are created before the offer so that the offer includes the data section.
    auto ch = co_await peer->create_data_channel(std::string(label), init.value());
    if (!ch) co_return std::move(ch).error().context("create_data_channel(" + std::string(label) + ")");
    DataChannelPtr channel = std::move(ch).value();
    watch_channel_open(tracker, channel);
    if (label == "auth") auth_slot = attach_auth_inbox(channel);
    table.emplace(std::string(label), std::move(channel));
  }
  // Only reachable if CHANNEL_LABELS has no "auth" entry, which would leave no inbox for auth
  // messages.
  if (!auth_slot) broken_invariant("auth channel is in CHANNEL_LABELS");

  auto cand_queue = rt::unbounded<std::string>();
  rt::Sender<std::string> cand_tx = std::move(cand_queue.first);
  rt::Receiver<std::string> cand_rx = std::move(cand_queue.second);
  // Registered before set_local_description, which starts candidate gathering, so early candidates
  // are not lost.
  peer->on_local_candidate(
      [cand_tx](std::optional<webrtc::IceCandidate> c) { forward_local_candidate(cand_tx, std::move(c)); });

  auto lost_queue = rt::unbounded<std::string>();
  rt::Sender<std::string> lost_tx = std::move(lost_queue.first);
  rt::Receiver<std::string> lost_rx = std::move(lost_queue.second);
  peer->on_lost([lost_tx](std::string reason) {
    rt::Sender<std::string> tx = lost_tx;
    tx.send(std::move(reason));
  });

  // Any early co_return above drops the last reference to peer; its destructor then closes the
  // channels and stops the pipeline.
  auto offer = co_await peer->create_offer();
  if (!offer) co_return std::move(offer).error();
  if (auto r = co_await peer->set_local_description(offer.value()); !r) co_return std::move(r).error();

  PreparedSession p;
  p.peer = std::move(peer);
  p.table = std::move(table);
  p.tracker = std::move(tracker);
  p.auth_inbox = std::move(*auth_slot);
  p.tracks = std::move(track_rx);
  p.local_candidates = std::move(cand_rx);
  p.lost = std::move(lost_rx);
  p.offer = std::move(offer).value();
  co_return std::move(p);
}

rt::Task<Result<void>> apply_answer(webrtc::PeerConnection& peer, const std::string& sdp) {
  // Text that is not SDP fails here, and that parse error is returned as it is, with no context
  // added.
  auto answer = webrtc::SessionDescription::parse_answer(sdp);
  if (!answer) co_return std::move(answer).error();
  co_return co_await peer.set_remote_description(answer.value());
}

}  // namespace norbe::transport
