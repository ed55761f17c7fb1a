// Runs the receive-only WebRTC peer on a webrtcbin in a pipeline of its own. create connects each
// signal with a heap copy of a shared_ptr to Shared, which holds the handlers. Callbacks run on
// GStreamer threads and copy a handler out under Shared's mutex before calling it. Remote pads
// become appsinks that feed an unbounded channel, which a RemoteTrack reads from coroutines. The
// offer and description actions are awaited through await_promise, which resumes on the caller's
// executor. A loss of the connection, ICE, SCTP, a data channel or a pipeline element reaches the
// loss handler at most once, and the destructor silences that handler before shutting down.
#define GST_USE_UNSTABLE_API 1
#include "transport/peer/gst/peer_connection.hpp"

#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/peer/gst/data_channel.hpp"
#include "transport/peer/gst/gst_init.hpp"

namespace asio = boost::asio;

namespace norbe::transport::webrtc {
namespace {

constexpr const char* kTarget = "norbe_transport::peer";
// Small: the decoder wants packets as they come, it has no use for waiting.
constexpr guint kJitterLatencyMs = 20;

// Takes ownership of err and frees it. A null error, or one without a message, yields fallback.
std::string take_gerror(GError* err, const char* fallback) {
  std::string out = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return out;
}

// ---- promises -----------------------------------------------------------

struct Reply {
  // Stays false when the promise was interrupted, expired or freed without an answer.
  bool replied = false;
  GstStructure* structure = nullptr;  // owned copy, may be null
  ~Reply() {
    if (structure) gst_structure_free(structure);
  }
  // The error the stack put into the reply, if any.
  std::optional<std::string> error() const {
    if (!replied) return std::string("webrtcbin dropped the request");
    // A reply without an error field is success, and so is a reply with no structure at all.
    if (!structure || !gst_structure_has_field(structure, "error")) return std::nullopt;
    GError* err = nullptr;
    gst_structure_get(structure, "error", G_TYPE_ERROR, &err, nullptr);
    // take_gerror frees the GError that gst_structure_get copied out.
    return take_gerror(err, "webrtcbin reported an error");
  }
};
using ReplyPtr = std::shared_ptr<Reply>;

// Emits a webrtcbin action with a fresh promise and resumes the coroutine, on
// its own executor, once webrtcbin's thread has answered.
template <class Emit>
asio::awaitable<ReplyPtr> await_promise(Emit emit) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ReplyPtr)>(
      [](auto handler, Emit action) {
        using H = decltype(handler);
        // Taken before the handler moves into Ctx, so the work guard keeps that executor busy
        // until the result is posted.
        auto ex = asio::get_associated_executor(handler);
        // Lives on the heap because the promise's callbacks decide when it ends, not this frame;
        // the destroy notify deletes it.
        struct Ctx {
          std::optional<H> handler;
          asio::executor_work_guard<decltype(ex)> work;
          std::atomic<bool> done{false};
          void complete(ReplyPtr r) {
            // Both the change function and the destroy notify call complete, and the exchange lets
            // only the first one through.
            if (done.exchange(true)) return;
            auto h = std::make_shared<H>(std::move(*handler));
            handler.reset();
            // Posting instead of calling means the coroutine never resumes on a webrtcbin thread.
            asio::post(work.get_executor(), [h, r]() mutable { std::move (*h)(r); });
          }
        };
        auto* ctx = new Ctx{std::move(handler), asio::make_work_guard(ex)};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
              auto r = std::make_shared<Reply>();
              // The change function runs once the promise has left the pending state, so the wait
              // returns at once with how it ended.
              if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
                r->replied = true;
                if (const GstStructure* s = gst_promise_get_reply(p)) r->structure = gst_structure_copy(s);
              }
              static_cast<Ctx*>(data)->complete(r);
            },
            ctx,
            [](gpointer data) {
              auto* c = static_cast<Ctx*>(data);
              c->complete(std::make_shared<Reply>());  // no-op when answered
              delete c;
            });
        action(promise);
        // Only our reference is dropped here. If nothing else holds the promise, the destroy
        // notify fires at this point.
        gst_promise_unref(promise);
      },
      asio::use_awaitable, std::move(emit));
}

// ---- SDP ------------------------------------------------------------------

Result<GstSDPMessage*> parse_sdp(const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) return Error("invalid SDP text");
  // The parser accepts nearly anything; an SDP text has a version and a media section.
  const gchar* version = gst_sdp_message_get_version(msg);
  if (!version || std::strcmp(version, "0") != 0 || gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return Error("invalid SDP text");
  }
  // On success the caller owns the message and must free it.
  return msg;
}

std::string sdp_text(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

// ---- ICE servers -------------------------------------------------------------

std::string escape(const std::string& s) {
  // With no reserved characters allowed, every ':' and '@' is escaped. A credential such as p:w
  // becomes p%3Aw and cannot split the TURN URI.
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

}  // namespace

// Adds 127.0.0.1 when no other interface is up: the ICE agent leaves loopback
// out by default, and would otherwise have no host candidate at all.
void add_loopback_when_alone(GstElement* webrtc) {
  bool other = false;
  ifaddrs* list = nullptr;
  // When the interface list can't be read, other stays false and loopback is added.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Only an interface that is up, not loopback, and has an IPv4 or IPv6 address counts.
      if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) other = true;
    }
    freeifaddrs(list);
  }
  if (other) return;
  if (NiceAgent* agent = nice_agent_of(webrtc)) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    // nice_agent_of returns a reference, which is released here.
    g_object_unref(agent);
  }
}

NiceAgent* nice_agent_of(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  NiceAgent* agent = nullptr;
  // The property check covers ICE implementations without an agent property, and the result is
  // then null.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  return agent;
}

namespace {

Result<void> apply_ice_servers(GstElement* webrtc, const std::vector<IceServerConfig>& servers) {
  bool have_stun = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto colon = url.find(':');
      const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
      if (scheme == "stun" || scheme == "stuns") {
        if (rest.empty()) return Error("invalid ICE server url " + url);
        if (have_stun) {
          // webrtcbin holds a single STUN server.
          log::debug(kTarget, "only one STUN server is used; ignoring one", {{"url", url}});
          continue;
        }
        const std::string uri = "stun://" + rest;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        have_stun = true;
      } else if (scheme == "turn" || scheme == "turns") {
        // An '@' already in the URL would clash with the credentials placed in front of it below.
        if (rest.empty() || rest.find('@') != std::string::npos) return Error("invalid ICE server url " + url);
        const std::string uri = scheme + "://" + escape(server.username) + ":" + escape(server.credential) + "@" + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        // The text names the URL alone: the credential stays out of errors.
        if (!ok) return Error("invalid ICE server url " + url);
      } else {
        // Any other scheme, or a URL with no colon and so an empty scheme, fails the whole
        // configuration.
        return Error("invalid ICE server url " + url);
      }
    }
  }
  return {};
}

}  // namespace

// ---- shared state of callbacks -------------------------------------------------------

struct PeerConnection::Shared {
  std::mutex mu;
  std::shared_ptr<TrackHandler> track;
  std::shared_ptr<CandidateHandler> candidate;
  std::shared_ptr<LossHandler> lost;
  // Set by on_gathering_state so that it sends end-of-candidates once, however often the state is
  // reported as complete.
  bool gathering_done_sent = false;
  bool lost_reported = false;

  // Reports the first loss only; later ones are echoes of it.
  void report_lost(const std::string& reason) {
    std::shared_ptr<LossHandler> h;
    {
      std::lock_guard lock(mu);
      // With no loss handler yet, the loss is not marked as reported, so a loss seen after a
      // handler arrives still reaches it.
      if (lost_reported || !lost) return;
      lost_reported = true;
      h = lost;
    }
    log::warn(kTarget, "peer connection lost", {{"reason", reason}});
    // Called outside the lock, so the handler may call back into the connection.
    if (*h) (*h)(reason);
  }

  std::shared_ptr<TrackHandler> track_handler() {
    // A copy of the pointer lets a callback keep running the handler it got while another thread
    // replaces it.
    std::lock_guard lock(mu);
    return track;
  }
  std::shared_ptr<CandidateHandler> candidate_handler() {
    std::lock_guard lock(mu);
    return candidate;
  }
};

namespace {

using SharedPtr = std::shared_ptr<PeerConnection::Shared>;

void free_shared(gpointer data, GClosure*) { delete static_cast<SharedPtr*>(data); }

// ---- remote track ---------------------------------------------------------------------

class GstRemoteTrack final : public RemoteTrack {
 public:
  GstRemoteTrack(std::string kind, std::string mime, rt::Receiver<RtpPacket> packets)
      : kind_(std::move(kind)), mime_(std::move(mime)), packets_(std::move(packets)) {}
  std::string kind() const override { return kind_; }
  std::string codec_mime() const override { return mime_; }
  asio::awaitable<Result<RtpPacket>> read_rtp() override {
    // recv yields nothing once SinkFeed::end has reset the sender, and that marks the end of the
    // track.
    auto p = co_await packets_.recv();
    if (!p) co_return Error("track ended");
    co_return std::move(*p);
  }

 private:
  std::string kind_;
  std::string mime_;
  rt::Receiver<RtpPacket> packets_;
};

// The appsink's end of a track's packet queue; the track ends when it goes.
struct SinkFeed {
  std::mutex mu;
  rt::Sender<RtpPacket> tx;
  void push(RtpPacket p) {
    // The mutex keeps push and end from racing on the sender.
    std::lock_guard lock(mu);
    tx.send(std::move(p));  // a reader that is gone leaves nothing to do
  }
  void end() {
    std::lock_guard lock(mu);
    // Dropping the sender is what makes read_rtp report the track as ended.
    tx.reset();
  }
};

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* feed = static_cast<SinkFeed*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // A null sample means the sink is stopping or at EOS, and returning EOS stops the flow.
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that does not map as RTP is skipped without a packet, and the flow goes on.
    if (gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
      RtpPacket pkt;
      pkt.marker = gst_rtp_buffer_get_marker(&rtp);
      pkt.sequence = gst_rtp_buffer_get_seq(&rtp);
      pkt.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
      auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
      const guint n = gst_rtp_buffer_get_payload_len(&rtp);
      if (payload && n) pkt.payload.assign(payload, payload + n);
      gst_rtp_buffer_unmap(&rtp);
      feed->push(std::move(pkt));
    }
  }
  // Unreffed on every path after a successful pull.
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void on_sink_eos(GstAppSink*, gpointer data) { static_cast<SinkFeed*>(data)->end(); }

void free_feed(gpointer data) { delete static_cast<SinkFeed*>(data); }

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
  // Sink pads belong to sending, which this peer never does.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto& shared = *static_cast<SharedPtr*>(data);
  std::string kind, mime;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const gchar* media = gst_structure_get_string(s, "media")) kind = media;
    // Caps with media=video and encoding-name=H264 give kind video and mime video/H264. Without
    // caps both stay empty.
    if (const gchar* enc = gst_structure_get_string(s, "encoding-name")) mime = kind + "/" + enc;
    gst_caps_unref(caps);
  }
  // gst_element_get_parent returns a reference, which is released after the link attempt.
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (!pipeline) return;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* sink_caps = gst_caps_from_string("application/x-rtp");
  // With sync and async off, packets are handed on as they arrive, and the new sink does not hold
  // the running pipeline waiting for preroll. max-buffers 0 with drop off means no packet is
  // discarded.
  g_object_set(sink, "caps", sink_caps, "sync", FALSE, "async", FALSE, "max-buffers", 0, "drop", FALSE,
               "enable-last-sample", FALSE, nullptr);
  gst_caps_unref(sink_caps);
  auto [packet_tx, packet_rx] = rt::unbounded<RtpPacket>();
  auto* feed = new SinkFeed;
  feed->tx = std::move(packet_tx);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  callbacks.eos = on_sink_eos;
  // The sink owns feed, and free_feed deletes it when the callbacks are replaced or the sink goes
  // away.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, feed, free_feed);
  gst_bin_add(GST_BIN(pipeline), sink);
  // Brought to the pipeline's state before linking, so it accepts data at once.
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  gst_object_unref(pipeline);
  if (linked != GST_PAD_LINK_OK) {
    log::warn(kTarget, "remote track could not be linked", {{"pad", GST_PAD_NAME(pad)}});
    return;
  }
  auto track = std::make_shared<GstRemoteTrack>(kind, mime, std::move(packet_rx));
  // The handler receives the track only after the link has succeeded.
  if (auto h = shared->track_handler(); h && *h) (*h)(std::move(track));
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  auto h = shared->candidate_handler();
  if (!h || !*h) return;
  // An empty or null candidate stands for end-of-candidates and is passed on as nullopt.
  if (!candidate || !*candidate) {
    (*h)(std::nullopt);
    return;
  }
  (*h)(IceCandidate{candidate, mline});
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
  if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto& shared = *static_cast<SharedPtr*>(data);
  {
    std::lock_guard lock(shared->mu);
    if (shared->gathering_done_sent) return;
    shared->gathering_done_sent = true;
  }
  if (auto h = shared->candidate_handler(); h && *h) (*h)(std::nullopt);
}

// Only failed and closed count as a loss, and report_lost keeps the first one it sees.
void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &st, nullptr);
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) (*static_cast<SharedPtr*>(data))->report_lost("connection failed");
  else if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    (*static_cast<SharedPtr*>(data))->report_lost("connection closed");
}

void on_ice_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  // "disconnected" may recover by itself; only the two final states count.
  GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &st, nullptr);
  if (st == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) (*static_cast<SharedPtr*>(data))->report_lost("ICE failed");
  else if (st == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) (*static_cast<SharedPtr*>(data))->report_lost("ICE closed");
}

// Connected in set_remote_description once the SCTP transport exists. Only the closed state counts
// as a loss.
void on_sctp_state(GObject* sctp, GParamSpec*, gpointer data) {
  GstWebRTCSCTPTransportState st = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(sctp, "state", &st, nullptr);
  if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED)
    (*static_cast<SharedPtr*>(data))->report_lost("SCTP association closed");
}

// Connected for each data channel in create_data_channel.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  (*static_cast<SharedPtr*>(data))->report_lost("data channel closed");
}

// Connected on the rtpbin inside webrtcbin, so it applies to every jitter buffer made for this
// connection.
void on_new_jitterbuffer(GstElement*, GstElement* jb, guint, guint, gpointer) {
  // Mode none: timestamps as they come; no retransmission requests, no lost events.
  g_object_set(jb, "mode", 0, "do-retransmission", FALSE, "do-lost", FALSE, nullptr);
}

// Runs as a sync handler on whichever thread posts the message. Every message is dropped here, so
// nothing piles up on a bus that no one pops; only errors and warnings are logged.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
  const auto type = GST_MESSAGE_TYPE(msg);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (type == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &err, &dbg);
    else gst_message_parse_warning(msg, &err, &dbg);
    const std::string text = err && err->message ? err->message : "";
    const std::string src = msg->src ? GST_OBJECT_NAME(msg->src) : "";
    const std::string detail = dbg ? dbg : "";
    if (err) g_error_free(err);
    g_free(dbg);
    log::event(type == GST_MESSAGE_ERROR ? log::Level::Error : log::Level::Warn, "gstreamer::bus", text,
               {{"source", src}, {"debug", detail}});
    // An element that fails stops the transport for good (the SCTP
    // association's failure reaches us this way).
    if (type == GST_MESSAGE_ERROR) (*static_cast<SharedPtr*>(data))->report_lost(detail.empty() ? text : detail);
  }
  // A dropping sync handler owns the message.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

// ---- media engine ---------------------------------------------------------------------

Result<void> MediaEngine::register_codec(const CodecSpec& codec, MediaKind kind) {
  if (kind != MediaKind::Video) return Error("only video codecs can be registered");
  // The mime must be video/ followed by a name: video/H264 passes, while video/ alone does not.
  if (codec.mime_type.rfind("video/", 0) != 0 || codec.mime_type.size() <= 6)
    return Error("invalid codec mime type " + codec.mime_type);
  if (codec.clock_rate == 0) return Error("invalid codec clock rate");
  // 96 to 127 is the range of dynamic RTP payload types.
  if (codec.payload_type < 96 || codec.payload_type > 127) return Error("invalid dynamic payload type");
  // Each item separated by ; must be name=value with a non-empty name.
  // profile-level-id=42e01f;packetization-mode=1 passes. =1, a bare name and the empty item from
  // ;; all fail. A trailing ; simply ends the loop.
  std::string_view rest = codec.fmtp;
  while (!rest.empty()) {
    auto end = rest.find(';');
    auto item = rest.substr(0, end);
    auto eq = item.find('=');
    if (eq == 0 || eq == std::string_view::npos) return Error("invalid format parameters " + codec.fmtp);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Only these four feedback lines are accepted, and add_recvonly_transceiver turns each into a
  // webrtcbin caps field.
  for (const auto& fb : codec.rtcp_feedback)
    if (fb != "nack" && fb != "nack pli" && fb != "ccm fir" && fb != "transport-cc")
      return Error("unsupported RTCP feedback " + fb);
  // A later registration replaces the earlier codec.
  video_ = codec;
  return {};
}

// ---- descriptions and candidates --------------------------------------------------

Result<SessionDescription> SessionDescription::parse_answer(const std::string& sdp) {
  // The text is only checked, and the stored description keeps it unchanged.
  auto msg = parse_sdp(sdp);
  if (!msg) return std::move(msg).error();
  gst_sdp_message_free(*msg);
  return SessionDescription{Type::Answer, sdp};
}

Result<IceCandidateInit> IceCandidate::to_json() const {
  std::string text = attribute;
  // Both a=candidate:... and candidate:... are accepted, with the a= prefix dropped.
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.rfind("candidate:", 0) != 0) return Error("not a candidate attribute: " + attribute);
  // The mid and the username fragment stay unset, and the m-line index is narrowed to 16 bits.
  return IceCandidateInit{text, std::nullopt, static_cast<std::uint16_t>(mline_index), std::nullopt};
}

Result<void> validate_candidate_attribute(const std::string& text) {
  const std::string prefix = "candidate:";
  if (text.rfind(prefix, 0) != 0) return Error("candidate does not start with \"candidate:\"");
  std::vector<std::string> f;
  {
    std::string cur;
    // Fields are split on single spaces, so a doubled space gives an empty field and fails. A CR,
    // LF, tab or NUL anywhere also fails.
    for (char c : text.substr(prefix.size())) {
      if (c == ' ') {
        if (cur.empty()) return Error("invalid candidate: empty field");
        f.push_back(std::move(cur));
        cur.clear();
      } else if (c == '\r' || c == '\n' || c == '\t' || c == '\0') {
        return Error("invalid candidate: control character");
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) f.push_back(std::move(cur));
  }
  // The length limits are checked before stoi and stoull run, so the conversions cannot overflow:
  // three digits for the component, ten for the priority and five for ports.
  auto digits = [](const std::string& s, size_t max) {
    return !s.empty() && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto ice_chars = [](const std::string& s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
  };
  // For example, candidate:1 1 udp 2122260223 <address> 54400 typ host has exactly eight fields:
  // foundation, component, transport, priority, address, port, typ and type.
  if (f.size() < 8) return Error("invalid candidate: too few fields");
  if (!ice_chars(f[0])) return Error("invalid candidate: foundation");
  // The component must lie between 1 and 256.
  if (!digits(f[1], 3) || std::stoi(f[1]) < 1 || std::stoi(f[1]) > 256) return Error("invalid candidate: component");
  std::string transport = f[2];
  // The transport is compared without regard to case, so UDP passes.
  for (auto& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (transport != "udp" && transport != "tcp") return Error("invalid candidate: transport " + f[2]);
  // The priority must fit in 32 bits: 4294967295 passes and 4294967296 fails.
  if (!digits(f[3], 10) || std::stoull(f[3]) > 0xffffffffull) return Error("invalid candidate: priority");
  if (f[4].empty()) return Error("invalid candidate: address");
  if (!digits(f[5], 5) || std::stoi(f[5]) > 65535) return Error("invalid candidate: port");
  if (f[6] != "typ") return Error("invalid candidate: expected typ");
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay")
    return Error("invalid candidate: type " + f[7]);
  // After the type, extensions come in name/value pairs. Only the value of rport is checked; raddr
  // and the others pass as given.
  if ((f.size() - 8) % 2 != 0) return Error("invalid candidate: extension without value");
  for (size_t i = 8; i + 1 < f.size(); i += 2)
    if (f[i] == "rport" && (!digits(f[i + 1], 5) || std::stoi(f[i + 1]) > 65535))
      return Error("invalid candidate: rport");
  return {};
}

// ---- the peer connection -----------------------------------------------------------------

struct PeerConnection::Members {
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::shared_ptr<Shared> shared_;
  // Copied from the engine in create, and needed by add_recvonly_transceiver.
  std::optional<CodecSpec> video_;
  std::mutex channels_mu_;
  std::vector<GstWebRTCDataChannel*> channels_;  // own references, closed at the end
  GstObject* sctp_ = nullptr;                    // the SCTP transport, watched for its close
  // Handler id of the notify::state connection, which the destructor disconnects.
  unsigned long sctp_state_id_ = 0;
};

PeerConnection::PeerConnection() : m_(std::make_unique<Members>()) {}

asio::awaitable<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(const MediaEngine& engine,
                                                                                Configuration config) {
  ensure_gstreamer();
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->m_->video_ = engine.video();
  pc->m_->shared_ = std::make_shared<Shared>();
  pc->m_->pipeline_ = gst_pipeline_new(nullptr);
  pc->m_->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pc->m_->pipeline_ || !pc->m_->webrtc_) {
    if (pc->m_->webrtc_) gst_object_unref(pc->m_->webrtc_);
    pc->m_->webrtc_ = nullptr;
    co_return Error("webrtcbin is not available");
  }
  // Sinks the floating reference into one of our own, so the bin's reference is separate and the
  // destructor's unref of webrtc_ balances this one.
  gst_object_ref_sink(pc->m_->webrtc_);
  gst_bin_add(GST_BIN(pc->m_->pipeline_), pc->m_->webrtc_);
  // One transport for everything: remote candidates carry no m-line and go to 0.
  g_object_set(pc->m_->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterLatencyMs,
               nullptr);
  {
    GstBus* bus = gst_element_get_bus(pc->m_->pipeline_);
    // A sync handler sees every message on the posting thread. Its SharedPtr copy is deleted when
    // the handler is replaced or the bus goes away.
    gst_bus_set_sync_handler(bus, on_bus, new SharedPtr(pc->m_->shared_),
                             [](gpointer d) { delete static_cast<SharedPtr*>(d); });
    gst_object_unref(bus);
  }
  // A bad ICE server fails create, and the destructor releases the half-built connection.
  if (auto r = apply_ice_servers(pc->m_->webrtc_, config.ice_servers); !r) co_return std::move(r).error();
  add_loopback_when_alone(pc->m_->webrtc_);
  // Keepalives that expect an answer: a peer that vanishes (killed, network
  // cut) then fails ICE after one keepalive period instead of never.
  if (NiceAgent* agent = nice_agent_of(pc->m_->webrtc_)) {
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
  }

  // Each connection carries its own SharedPtr copy, freed by free_shared on disconnect, so Shared
  // lives as long as any callback can still run.
  g_signal_connect_data(pc->m_->webrtc_, "pad-added", G_CALLBACK(on_pad_added), new SharedPtr(pc->m_->shared_),
                        free_shared, GConnectFlags(0));
  g_signal_connect_data(pc->m_->webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate),
                        new SharedPtr(pc->m_->shared_), free_shared, GConnectFlags(0));
  g_signal_connect_data(pc->m_->webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                        new SharedPtr(pc->m_->shared_), free_shared, GConnectFlags(0));
  g_signal_connect_data(pc->m_->webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state),
                        new SharedPtr(pc->m_->shared_), free_shared, GConnectFlags(0));
  g_signal_connect_data(pc->m_->webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state),
                        new SharedPtr(pc->m_->shared_), free_shared, GConnectFlags(0));
  // If webrtcbin holds no element named rtpbin, the jitter buffers keep their default settings.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc->m_->webrtc_), "rtpbin")) {
    g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), nullptr);
    gst_object_unref(rtpbin);
  }
  // Started last, once every handler is connected.
  if (gst_element_set_state(pc->m_->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    co_return Error("the WebRTC pipeline did not start");
  co_return pc;
}

PeerConnection::~PeerConnection() {
  // A null pipeline means create never got as far as building one.
  if (!m_->pipeline_) return;
  // The close below is ours, not a loss.
  {
    std::lock_guard lock(m_->shared_->mu);
    // With lost null, report_lost returns early for every loss the shutdown itself causes.
    m_->shared_->lost.reset();
  }
  // webrtcbin keeps a released pipeline running: close the channels so the peer
  // hears of it at once, then stop everything.
  std::vector<GstWebRTCDataChannel*> channels;
  {
    std::lock_guard lock(m_->channels_mu_);
    // Swapped out under the lock, so the loops below work on a private list.
    channels.swap(m_->channels_);
  }
  for (auto* ch : channels) {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || st == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING)
      gst_webrtc_data_channel_close(ch);
  }
  // The close goes out on the SCTP thread; give it a moment, bounded.
  for (int i = 0; i < 25; ++i) {
    bool all_closed = true;
    for (auto* ch : channels) {
      GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(ch, "ready-state", &st, nullptr);
      if (st != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) all_closed = false;
    }
    if (all_closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pipeline is stopped before the handlers are dropped. Shared itself lives on while any
  // closure still holds a SharedPtr.
  gst_element_set_state(m_->pipeline_, GST_STATE_NULL);
  {
    std::lock_guard lock(m_->shared_->mu);
    m_->shared_->track.reset();
    m_->shared_->candidate.reset();
  }
  if (m_->sctp_) {
    // Disconnecting releases that callback's SharedPtr copy, and the reference from g_object_get
    // is released next.
    g_signal_handler_disconnect(m_->sctp_, m_->sctp_state_id_);
    gst_object_unref(m_->sctp_);
  }
  // These are the references that create_data_channel kept; each GstDataChannel holds its own.
  for (auto* ch : channels) g_object_unref(ch);
  if (m_->webrtc_) gst_object_unref(m_->webrtc_);
  gst_object_unref(m_->pipeline_);
}

asio::awaitable<Result<void>> PeerConnection::add_recvonly_transceiver(MediaKind kind) {
  // Only video has a codec to offer, and only once register_codec has run.
  if (kind != MediaKind::Video || !m_->video_) co_return Error("no codec registered for this kind");
  const CodecSpec& c = *m_->video_;
  // encoding-name is the mime after video/, so video/H264 gives H264.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, c.mime_type.substr(6).c_str(), "payload", G_TYPE_INT,
                                      static_cast<int>(c.payload_type), "clock-rate", G_TYPE_INT,
                                      static_cast<int>(c.clock_rate), nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  // Field order is the order of the fmtp line.
  std::string_view rest = c.fmtp;
  while (!rest.empty()) {
    auto end = rest.find(';');
    auto item = rest.substr(0, end);
    auto eq = item.find('=');
    // Each name=value item becomes a string field, so packetization-mode=1 gives the field
    // packetization-mode with the value "1".
    gst_structure_set(s, std::string(item.substr(0, eq)).c_str(), G_TYPE_STRING,
                      std::string(item.substr(eq + 1)).c_str(), nullptr);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // webrtcbin adds nack, pli, ccm fir and transport-cc unless told otherwise.
  auto has = [&](const char* fb) {
    return std::find(c.rtcp_feedback.begin(), c.rtcp_feedback.end(), fb) != c.rtcp_feedback.end();
  };
  // Every flag is set either way, so a feedback type that is not listed is written as false.
  gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, has("nack"), "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, has("nack pli"),
                    "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, has("ccm fir"), "rtcp-fb-transport-cc", G_TYPE_BOOLEAN,
                    has("transport-cc"), nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(m_->webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
  gst_caps_unref(caps);
  if (!trans) co_return Error("webrtcbin refused the transceiver");
  // No NACK and no FEC on the receive side, in line with the jitter buffers, which request no
  // retransmissions.
  g_object_set(trans, "do-nack", FALSE, "fec-type", GST_WEBRTC_FEC_TYPE_NONE, nullptr);
  gst_object_unref(trans);
  co_return Result<void>{};
}

asio::awaitable<Result<DataChannelPtr>> PeerConnection::create_data_channel(const std::string& label,
                                                                            const DataChannelInit& init) {
  GstStructure* opts = gst_structure_new_empty("data-channel-opts");
  // Only the options given are set, and webrtcbin's defaults cover the rest.
  if (init.ordered) gst_structure_set(opts, "ordered", G_TYPE_BOOLEAN, *init.ordered, nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int(*init.max_retransmits), nullptr);
  if (init.max_packet_life_time)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, int(*init.max_packet_life_time), nullptr);
  if (init.protocol) gst_structure_set(opts, "protocol", G_TYPE_STRING, init.protocol->c_str(), nullptr);
  // A negotiated channel needs its id, so both are set together.
  if (init.negotiated_id)
    gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, int(*init.negotiated_id), nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(m_->webrtc_, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) co_return Error("webrtcbin refused the data channel");
  // The viewer closes none of its channels: a close comes from the far side.
  g_signal_connect_data(ch, "on-close", G_CALLBACK(on_channel_close), new SharedPtr(m_->shared_), free_shared,
                        GConnectFlags(0));
  // GstDataChannel takes its own reference, separate from the one the signal returned.
  DataChannelPtr handle = std::make_shared<GstDataChannel>(ch);
  {
    std::lock_guard lock(m_->channels_mu_);
    m_->channels_.push_back(ch);  // keeps the returned reference
  }
  co_return handle;
}

void PeerConnection::on_track(TrackHandler handler) {
  std::lock_guard lock(m_->shared_->mu);
  // Replaces any earlier handler. Callbacks that already copied the old one finish with it.
  m_->shared_->track = std::make_shared<TrackHandler>(std::move(handler));
}

void PeerConnection::on_local_candidate(CandidateHandler handler) {
  std::lock_guard lock(m_->shared_->mu);
  m_->shared_->candidate = std::make_shared<CandidateHandler>(std::move(handler));
}

void PeerConnection::on_lost(LossHandler handler) {
  std::lock_guard lock(m_->shared_->mu);
  m_->shared_->lost = std::make_shared<LossHandler>(std::move(handler));
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() {
  GstElement* webrtc = m_->webrtc_;
  auto reply = co_await await_promise(
      [webrtc](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); });
  if (auto err = reply->error()) co_return Error(*err);
  GstWebRTCSessionDescription* offer = nullptr;
  // gst_structure_get copies the offer out, so it is freed below once its text is taken.
  if (!reply->structure ||
      !gst_structure_get(reply->structure, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer)
    co_return Error("webrtcbin gave no offer");
  // Without the attribute a host may assume 64 KiB (RFC 8841) or, as some
  // stacks do, no limit at all; the stack here takes no more whole.
  for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
    // The getter returns const, but the SDP of this copied offer is ours to change.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
    // Only application sections without the attribute get it, and a stated value is left as it is.
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") == 0 &&
        !gst_sdp_media_get_attribute_val(media, "max-message-size"))
      gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(kMaxMessageSize).c_str());
  }
  SessionDescription out{SessionDescription::Type::Offer, sdp_text(offer->sdp)};
  gst_webrtc_session_description_free(offer);
  co_return out;
}

namespace {
asio::awaitable<Result<void>> set_description(GstElement* webrtc, const char* action, const SessionDescription& d) {
  auto msg = parse_sdp(d.sdp);
  if (!msg) co_return std::move(msg).error();
  // The description takes over the parsed message, so freeing desc frees that message too.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      d.type == SessionDescription::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, *msg);
  auto reply = co_await await_promise(
      [webrtc, action, desc](GstPromise* p) { g_signal_emit_by_name(webrtc, action, desc, p); });
  // Freed only after the promise has been answered.
  gst_webrtc_session_description_free(desc);
  if (auto err = reply->error()) co_return Error(*err);
  co_return Result<void>{};
}
}  // namespace

asio::awaitable<Result<void>> PeerConnection::set_local_description(const SessionDescription& desc) {
  co_return co_await set_description(m_->webrtc_, "set-local-description", desc);
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(const SessionDescription& desc) {
  auto r = co_await set_description(m_->webrtc_, "set-remote-description", desc);
  if (!r) co_return r;
  // The SCTP transport exists once a description has set it up.
  if (!m_->sctp_) {
    GstWebRTCSCTPTransport* sctp = nullptr;
    // g_object_get returns a reference, which is kept in sctp_ and released by the destructor.
    g_object_get(m_->webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      m_->sctp_ = GST_OBJECT(sctp);
      m_->sctp_state_id_ = g_signal_connect_data(m_->sctp_, "notify::state", G_CALLBACK(on_sctp_state),
                                                 new SharedPtr(m_->shared_), free_shared, GConnectFlags(0));
    }
  }
  // No receiver reports either: nothing on the far side reads them.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(m_->webrtc_), "rtpbin")) {
    GObject* session = nullptr;
    // Session 0 carries all media under the max-bundle policy set in create.
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
      g_object_set(session, "rtcp-rr-bandwidth", 0, "rtcp-rs-bandwidth", 0, nullptr);
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  co_return r;
}

asio::awaitable<Result<void>> PeerConnection::add_ice_candidate(const IceCandidateInit& init) {
  // webrtcbin gives no result for a candidate: what it could refuse is checked here.
  if (auto r = validate_candidate_attribute(init.candidate); !r) co_return r;
  // A candidate without an m-line index goes to 0, the one bundled transport.
  const guint mline = init.sdp_mline_index.value_or(0);
  g_signal_emit_by_name(m_->webrtc_, "add-ice-candidate", mline, init.candidate.c_str());
  co_return Result<void>{};
}

}  // namespace norbe::transport::webrtc
