// Runs a scripted WebRTC host for tests on one thread of its own, driven by an asio io_context.
// Signaling arrives over a Beast WebSocket or through deliver(), and leaves through the socket or
// an attached link function. On an offer it builds a GStreamer pipeline around webrtcbin, with an
// optional H264 test-pattern branch, and answers as the HandshakeScript says. It records data
// channels and their messages, and replies on the "auth" channel per the AuthScript. Public calls
// post work to the host thread through post_weak and often wait on a promise. State that tests
// read lives under mu, and each change wakes waiters through cv. start() must run first; stop()
// ends the session, closes the socket and joins the thread.
#define GST_USE_UNSTABLE_API 1
#include "tools/test_host/test_host.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log/log.hpp"
#include "transport/peer/gst/data_channel.hpp"
#include "transport/peer/gst/gst_init.hpp"
#include "transport/peer/gst/peer_connection.hpp"
#include "tools/test_host/stamp.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;

namespace norbe::test_host {
using transport::DataChannel;
using transport::DataChannelMessage;
using transport::DataChannelPtr;
namespace {

constexpr const char* kTarget = "norbe_test_host";

std::string b64_of_byte(unsigned char b) {
  // 32 equal bytes in standard base64 with padding.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Eleven groups of three bytes give 44 characters. The last group (i = 30) has only two real
  // bytes, so its final character is '='.
  unsigned char in[33] = {};
  for (int i = 0; i < 32; ++i) in[i] = b;
  for (int i = 0; i < 33; i += 3) {
    // Packs up to three bytes big-endian into 24 bits; positions past the 32nd byte count as zero.
    const unsigned v = (in[i] << 16) | ((i + 1 < 32 ? in[i + 1] : 0) << 8) | (i + 2 < 32 ? in[i + 2] : 0);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < 32 ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < 32 ? tbl[v & 63] : '=';
  }
  return out;
}

// Waits for a webrtcbin promise on the calling (host) thread.
GstStructure* wait_promise(GstElement* webrtc, const char* action, gpointer arg) {
  GstPromise* p = gst_promise_new();
  // Blocks the calling thread until webrtcbin answers the promise. The result is an owned copy of
  // the reply, or nullptr for any other outcome, and the caller frees it.
  g_signal_emit_by_name(webrtc, action, arg, p);
  GstStructure* out = nullptr;
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
    if (const GstStructure* s = gst_promise_get_reply(p)) out = gst_structure_copy(s);
  gst_promise_unref(p);
  return out;
}

std::string sdp_text(GstWebRTCSessionDescription* d) {
  // Copies the SDP text into a std::string and frees the GLib string.
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t;
  g_free(t);
  return s;
}

// Sync bus handler, run on whichever thread posts. It logs errors and warnings, then unrefs and
// drops every message so none accumulate on the bus queue.
GstBusSyncReply on_bus(GstBus*, GstMessage* m, gpointer) {
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
    GError* e = nullptr;
    gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &e, &dbg);
    else gst_message_parse_warning(m, &e, &dbg);
    log::warn(kTarget, e ? e->message : "bus message", {{"debug", dbg ? dbg : ""}});
    if (e) g_error_free(e);
    g_free(dbg);
  }
  gst_message_unref(m);
  return GST_BUS_DROP;
}

}  // namespace

// Shared host state, held by shared_ptr so callbacks on GStreamer and asio threads can hold weak
// references and skip work once the host is gone.
struct TestHost::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps io.run() from returning while idle; stop() resets it before stopping the loop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  Config config;

  // Signaling: WebSocket or an attached link.
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws;
  // Frames waiting to be written. Only one async_write is in flight at a time, and writing is true
  // while it is.
  std::deque<std::string> outbox;
  bool writing = false;
  // When set, outgoing frames go to this function instead of the socket.
  std::function<void(std::string)> link;

  // Current session (host thread only, except the channel map under mu).
  struct Session {
    std::string id;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    // Local answer SDP, kept so a delayed send_answer can still send it.
    std::string pending_answer;
  };
  // At most one session; a new offer ends the current one first.
  std::optional<Session> session;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool registered = false;
  std::string offer;
  std::string session_id;
  std::map<std::string, DataChannelPtr> channels;  // guarded by mu
  // Labels in arrival order, repeats included, unlike the channels map.
  std::vector<std::string> labels;
  std::size_t open_count = 0;
  std::map<std::string, std::vector<Received>> rx;
  std::vector<std::string> closed;
  std::vector<std::string> server_frames;
  // Atomic: bumped by pad probes on streaming threads without taking mu.
  std::atomic<std::size_t> rtp_sent{0};
  std::atomic<std::uint64_t> made{0};
  AuthScript auth;
  HandshakeScript handshake;
  // Limits the auth reply to one per session; start_session resets it.
  bool auth_answered = false;

  template <class Pred>
  bool wait(milliseconds timeout, Pred pred) {
    // Every writer calls changed() after releasing mu, so the predicate is rechecked under the
    // lock.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  void changed() { cv.notify_all(); }

  // Work left in `io` holds the host weakly: `io` belongs to the host, so a
  // handler still queued when stop() ends the loop would otherwise keep the
  // host, its socket and its buffers alive for good.
  template <class F>
  void post_weak(F f) {
    asio::post(io, [w = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }

  // ---- signaling out ----
  void send_frame(std::string text) {
    // The link takes precedence over the socket; with neither set, the frame is dropped.
    if (link) {
      link(std::move(text));
      return;
    }
    if (!ws) return;
    outbox.push_back(std::move(text));
    // Starts a write chain only when none is running; a running chain picks up frames queued
    // behind it.
    if (!writing) write_next();
  }
  void write_next() {
    if (outbox.empty() || !ws) {
      writing = false;
      return;
    }
    writing = true;
    ws->text(true);
    // outbox.front() stays valid while later frames are pushed, because deque push_back keeps
    // references to existing elements. It is popped only in the completion handler.
    ws->async_write(asio::buffer(outbox.front()), [w = weak_from_this()](beast::error_code ec, std::size_t) {
      auto self = w.lock();
      if (!self) return;
      self->outbox.pop_front();
      // On a write error the frame is dropped and the chain stops. Frames left in the queue wait
      // for the next send_frame to restart it.
      if (ec) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
  void send_json(const json::object& o) { send_frame(json::serialize(o)); }

  // ---- signaling in ----
  void read_loop(std::shared_ptr<beast::flat_buffer> buf) {
    // One read at a time, sharing one buffer. Each completion handles a whole message, then reads
    // again while the socket exists. An error or a dead host ends the loop.
    ws->async_read(*buf, [w = weak_from_this(), buf](beast::error_code ec, std::size_t) {
      auto self = w.lock();
      if (ec || !self) return;
      std::string text = beast::buffers_to_string(buf->data());
      // Empties the buffer so the next message does not append to this one.
      buf->consume(buf->size());
      self->on_frame(text);
      if (self->ws) self->read_loop(buf);
    });
  }

  void on_frame(const std::string& text) {
    {
      std::lock_guard lock(mu);
      // Every frame is recorded before parsing, including non-JSON ones.
      server_frames.push_back(text);
    }
    changed();
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    // A missing or non-string field reads as an empty string, so a frame with no "type" matches no
    // branch.
    auto str = [&](const char* k) -> std::string {
      auto it = o.find(k);
      return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
    };
    const std::string type = str("type");
    if (type == "register_challenge") {
      // The test server is given a well-formed answer; it does not check keys.
      send_json({{"type", "register_answer"}, {"challenge_signature", b64_of_byte(7)}});
    } else if (type == "registered") {
      {
        std::lock_guard lock(mu);
        registered = true;
      }
      changed();
    } else if (type == "offer") {
      start_session(str("session"), str("sdp"));
    } else if (type == "ice") {
      // Candidates and bye for any session other than the current one are ignored. The m-line
      // index is always 0.
      if (session && session->id == str("session")) {
        const std::string cand = str("candidate");
        g_signal_emit_by_name(session->webrtc, "add-ice-candidate", 0u, cand.c_str());
      }
    } else if (type == "bye") {
      if (session && session->id == str("session")) end_session();
    }
  }

  void send_register() {
    // The fingerprint and pubkey are fixed 32-byte values from b64_of_byte; the version is 1.0.
    json::object reg{{"type", "register"},
                     {"host_id", config.host_id},
                     {"fingerprint", b64_of_byte(0x11)},
                     {"pubkey", b64_of_byte(0x22)},
                     {"version", json::object{{"major", 1}, {"minor", 0}}}};
    send_json(reg);
  }

  // ---- the session ----
  void start_session(const std::string& id, const std::string& sdp) {
    if (session) end_session();
    {
      std::lock_guard lock(mu);
      offer = sdp;
      session_id = id;
      // Cleared so the new session's auth channel gets its own reply.
      auth_answered = false;
    }
    changed();
    HandshakeScript hs;
    {
      std::lock_guard lock(mu);
      // A copy, so a script changed mid-session does not affect this session.
      hs = handshake;
    }
    // Sends bye and builds no pipeline, so no session exists afterwards.
    if (hs.bye_instead_of_answer) {
      send_json({{"type", "bye"}, {"session", id}});
      return;
    }
    // The payload type comes from the offer's first H264 rtpmap, else 102. Example: "a=rtpmap:96
    // H264/90000" gives pt 96.
    int pt = 102;
    std::smatch m;
    static const std::regex rtpmap("a=rtpmap:([0-9]+) H264/90000");
    if (std::regex_search(sdp, m, rtpmap)) pt = std::stoi(m[1].str());

    std::string desc = "webrtcbin name=w bundle-policy=max-bundle ";
    // Without video the pipeline is webrtcbin alone. The video branch is a live I420 test pattern
    // encoded by openh264 with a keyframe interval equal to the framerate (30 gives gop-size 30).
    // rtph264pay uses the offer's payload type and 1200-byte packets, and config-interval=-1 sends
    // parameter sets with every keyframe.
    if (config.video) {
      desc += "videotestsrc name=src is-live=true pattern=ball ! video/x-raw,format=I420,width=" +
              std::to_string(config.width) + ",height=" + std::to_string(config.height) +
              ",framerate=" + std::to_string(config.framerate) +
              "/1 ! openh264enc bitrate=" + std::to_string(config.bitrate) +
              " gop-size=" + std::to_string(config.framerate) +
              " complexity=low ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay pt=" +
              std::to_string(pt) +
              " config-interval=-1 aggregate-mode=zero-latency mtu=1200 ! "
              "application/x-rtp,media=video,encoding-name=H264,payload=" +
              std::to_string(pt) + " ! w.";
    }
    GError* err = nullptr;
    // On a parse failure the error is logged and no session is created. err may also be set on
    // success, so it is freed either way.
    GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
    if (!pipe) {
      log::error(kTarget, "host pipeline", {{"error", err ? err->message : ""}});
      if (err) g_error_free(err);
      return;
    }
    if (err) g_error_free(err);
    Session s;
    s.id = id;
    s.pipeline = pipe;
    s.webrtc = gst_bin_get_by_name(GST_BIN(pipe), "w");
    transport::webrtc::add_loopback_when_alone(s.webrtc);
    {
      GstBus* bus = gst_element_get_bus(pipe);
      // Replaces any previous sync handler; on_bus unrefs each message itself.
      gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
      gst_object_unref(bus);
    }
    if (GstElement* pay = gst_bin_get_by_name(GST_BIN(pipe), "pay")) {
      GstPad* pad = gst_element_get_static_pad(pay, "src");
      // Counts RTP packets leaving the payloader; a buffer list adds its length, a single buffer
      // adds one.
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* counter = static_cast<std::atomic<std::size_t>*>(data);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
              *counter += gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            else *counter += 1;
            return GST_PAD_PROBE_OK;
          },
          &rtp_sent, nullptr);
      gst_object_unref(pad);
      gst_object_unref(pay);
    }
    if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src")) {
      GstPad* pad = gst_element_get_static_pad(src, "src");
      // The raw this is passed because the pipeline is stopped in end_session or drop_session
      // before the host is freed.
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Impl::on_picture, this, nullptr);
      gst_object_unref(pad);
      gst_object_unref(src);
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    // Each signal connection owns its own heap weak_ptr, deleted by the destroy notify when the
    // handler is disconnected.
    auto* wp = new std::weak_ptr<Impl>(weak);
    g_signal_connect_data(
        s.webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* cand, gpointer data) {
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          // Empty candidate strings are skipped. The rest are posted to the host thread, because
          // session and the socket are only touched there.
          if (!self || !cand || !*cand) return;
          std::string text = cand;
          self->post_weak([text](Impl& im) {
            if (im.session) im.send_json({{"type", "ice"}, {"session", im.session->id}, {"candidate", text}});
          });
        }),
        wp, [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(d); }, GConnectFlags(0));
    g_signal_connect_data(
        s.webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
          if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->on_channel(ch);
        }),
        new std::weak_ptr<Impl>(weak), [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(d); },
        GConnectFlags(0));
    // Set to PLAYING before the remote description is applied.
    gst_element_set_state(pipe, GST_STATE_PLAYING);

    // Stating no limit on both sides lifts webrtcbin's own send check.
    const std::string offer_text = hs.ignore_message_size_limit ? unlimited(sdp) : sdp;
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(offer_text.c_str(), &msg);
    auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    // Blocks the host thread until webrtcbin has applied the offer.
    if (GstStructure* r = wait_promise(s.webrtc, "set-remote-description", remote)) gst_structure_free(r);
    gst_webrtc_session_description_free(remote);
    GArray* ts = nullptr;
    g_signal_emit_by_name(s.webrtc, "get-transceivers", &ts);
    // Every transceiver is made send-only before the answer is created, so the answer offers media
    // one way.
    for (guint i = 0; ts && i < ts->len; i++)
      g_object_set(g_array_index(ts, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (ts) g_array_unref(ts);
    GstStructure* reply = wait_promise(s.webrtc, "create-answer", nullptr);
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (reply) gst_structure_free(reply);
    // Without an answer the session is still kept, so a later end_session frees its pipeline;
    // nothing is sent.
    if (!answer) {
      log::error(kTarget, "host could not answer");
      session = std::move(s);
      return;
    }
    // The answer is munged the same way as the offer and rebuilt before being set locally.
    if (hs.ignore_message_size_limit) {
      GstSDPMessage* munged = nullptr;
      gst_sdp_message_new_from_text(unlimited(sdp_text(answer)).c_str(), &munged);
      gst_webrtc_session_description_free(answer);
      answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, munged);
    }
    // The local description is set before the text is kept, so the answer sent matches what
    // webrtcbin uses.
    if (GstStructure* r = wait_promise(s.webrtc, "set-local-description", answer)) gst_structure_free(r);
    s.pending_answer = sdp_text(answer);
    gst_webrtc_session_description_free(answer);
    session = std::move(s);

    // Extra frames go out verbatim, before any answer.
    for (const auto& extra : hs.extra_before_answer) send_frame(extra);
    // With hs.answer false no answer is ever sent, but the session stays up.
    if (!hs.answer) return;
    auto send_answer = [this, hs] {
      // It checks the session because with a delay it may run after the session ended.
      if (!session) return;
      send_json({{"type", "answer"}, {"session", session->id}, {"sdp", session->pending_answer}});
      if (hs.second_answer) send_json({{"type", "answer"}, {"session", session->id}, {"sdp", session->pending_answer}});
    };
    if (hs.candidates_before_answer) {
      // Delays the answer by 700 ms so candidates gathered meanwhile go out first. The timer
      // captures itself to stay alive until it fires.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(700));
      timer->async_wait([timer, send_answer](boost::system::error_code) { send_answer(); });
    } else {
      send_answer();
    }
  }

  // On the source's streaming thread; the pipeline stops before the host goes.
  static GstPadProbeReturn on_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Counts every picture, stamped or not; the count's low 16 bits become the stamp's frame
    // number.
    const std::uint64_t n = ++self->made;
    if (!self->config.stamp) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    const bool ok = caps && gst_video_info_from_caps(&vi, caps);
    if (caps) gst_caps_unref(caps);
    if (!ok) return GST_PAD_PROBE_OK;
    // The buffer may be copied to become writable, so the probe's data is replaced and the copy
    // goes downstream.
    GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstVideoFrame f;
    // A picture that cannot be mapped passes on unstamped.
    if (!gst_video_frame_map(&f, &vi, buf, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    // Planes 0, 1 and 2 are Y, U and V, matching the I420 caps set in the pipeline.
    stamp::write_i420(static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                      GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                      GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1),
                      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                      GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2), GST_VIDEO_INFO_WIDTH(&vi), GST_VIDEO_INFO_HEIGHT(&vi),
                      {std::uint32_t(n & 0xFFFF), stamp::ms24(stamp::now_ms())});
    gst_video_frame_unmap(&f);
    return GST_PAD_PROBE_OK;
  }

  // The SDP with "a=max-message-size:0" (no limit) in its application section.
  static std::string unlimited(const std::string& sdp) {
    static const std::regex existing("a=max-message-size:[0-9]+\r\n");
    // Every existing limit line is removed first, then ":0" is added after each application
    // m-line. Example: "m=application 9 ...\r\na=max-message-size:262144\r\n" becomes
    // "m=application 9 ...\r\na=max-message-size:0\r\n".
    std::string out = std::regex_replace(sdp, existing, "");
    static const std::regex app("(m=application [^\r]*\r\n)");
    return std::regex_replace(out, app, "$1a=max-message-size:0\r\n");
  }

  // Stops the ICE agent's streams: no packet leaves or is answered any more.
  void silence_ice() {
    if (!session) return;
    if (NiceAgent* agent = transport::webrtc::nice_agent_of(session->webrtc)) {
      // webrtcbin numbers its streams from 1; a bundled session has one.
      for (guint id = 1; id <= 4; ++id) nice_agent_remove_stream(agent, id);
      g_object_unref(agent);
    }
  }

  // Drops the session without closing anything first.
  void drop_session() {
    if (!session) return;
    // Unlike end_session, no channel is closed. The map is taken under mu so later lookups by
    // tests find nothing, and the pipeline stops before the channel objects are released.
    std::map<std::string, DataChannelPtr> chans;
    {
      std::lock_guard lock(mu);
      chans.swap(channels);
    }
    gst_element_set_state(session->pipeline, GST_STATE_NULL);
    chans.clear();
    gst_object_unref(session->webrtc);
    gst_object_unref(session->pipeline);
    session.reset();
  }

  void on_channel(GstWebRTCDataChannel* raw) {
    // Messages are recorded under the channel's label. Each "auth" message posts answer_auth to
    // the host thread, where auth_answered lets only the first one per session get a reply.
    auto ch = std::make_shared<transport::GstDataChannel>(raw);
    const std::string label = ch->label();
    std::weak_ptr<Impl> weak = shared_from_this();
    ch->on_message([weak, label](DataChannelMessage m) {
      auto self = weak.lock();
      if (!self) return;
      Received r{label, std::string(m.data.begin(), m.data.end()), m.is_binary};
      {
        std::lock_guard lock(self->mu);
        self->rx[label].push_back(r);
      }
      self->changed();
      if (label == "auth") self->post_weak([](Impl& im) { im.answer_auth(); });
    });
    g_signal_connect_data(
        raw, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          if (!self) return;
          gchar* l = nullptr;
          g_object_get(c, "label", &l, nullptr);
          {
            std::lock_guard lock(self->mu);
            // A channel without a label is recorded as an empty string.
            self->closed.push_back(l ? l : "");
          }
          g_free(l);
          self->changed();
        }),
        new std::weak_ptr<Impl>(weak), [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(d); },
        GConnectFlags(0));
    {
      std::lock_guard lock(mu);
      // A repeated label replaces the map entry, while labels keeps both.
      channels[label] = ch;
      labels.push_back(label);
    }
    ch->on_open([weak] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard lock(self->mu);
          ++self->open_count;
        }
        self->changed();
      }
    });
  }

  void answer_auth() {
    AuthScript s;
    DataChannelPtr ch;
    std::string hello;
    {
      std::lock_guard lock(mu);
      if (auth_answered) return;
      auth_answered = true;
      s = auth;
      auto it = channels.find("auth");
      if (it != channels.end()) ch = it->second;
      if (auto r = rx.find("auth"); r != rx.end() && !r->second.empty()) hello = r->second.back().data;
    }
    if (!ch) return;
    // With a password set, any hello whose password_hash differs, or is missing, is rejected as
    // "bad_password", overriding the scripted reply.
    if (s.password && typed_password(hello) != *s.password) {
      s.reply = AuthReply::Reject;
      s.reject_reason = "bad_password";
    }
    std::string text;
    // NoReply sends nothing; Garbage sends the scripted text verbatim.
    switch (s.reply) {
      case AuthReply::Accept: {
        json::object perms{{"view", s.rights.view},           {"control", s.rights.control},
                           {"clipboard", s.rights.clipboard}, {"files", s.rights.files},
                           {"audio", s.rights.audio},         {"unattended", s.rights.unattended}};
        text = json::serialize(
            json::object{{"type", "accepted"}, {"unattended", s.unattended}, {"permissions", perms}});
        break;
      }
      case AuthReply::Reject:
        text = json::serialize(json::object{{"type", "rejected"}, {"reason", s.reject_reason}});
        break;
      case AuthReply::PasswordRequired: text = R"({"type":"password_required"})"; break;
      case AuthReply::NoReply: return;
      case AuthReply::Garbage: text = s.garbage; break;
    }
    (void)ch->send_text(text);
  }

  // The password of a client_hello; nullopt when there is none.
  static std::optional<std::string> typed_password(const std::string& hello) {
    boost::system::error_code ec;
    const json::value v = json::parse(hello, ec);
    if (ec || !v.is_object()) return std::nullopt;
    // The field's value is compared as received with the configured password.
    const auto* p = v.as_object().if_contains("password_hash");
    if (!p || !p->is_string()) return std::nullopt;
    return std::string(p->as_string());
  }

  void end_session() {
    if (!session) return;
    std::map<std::string, DataChannelPtr> chans;
    {
      std::lock_guard lock(mu);
      chans.swap(channels);
    }
    // Channels are closed before the pipeline stops, unlike drop_session.
    for (auto& [l, c] : chans) c->close();
    gst_element_set_state(session->pipeline, GST_STATE_NULL);
    chans.clear();
    gst_object_unref(session->webrtc);
    gst_object_unref(session->pipeline);
    session.reset();
  }
};

// make_shared is required: post_weak and the callbacks use weak_from_this.
TestHost::TestHost() : impl_(std::make_shared<Impl>()) {}
TestHost::~TestHost() { stop(); }

Result<void> TestHost::start(Config config) {
  transport::ensure_gstreamer();
  auto& im = *impl_;
  im.config = config;
  im.work.emplace(asio::make_work_guard(im.io));
  // The io thread runs from here on, so attach_link and deliver work even without a signaling URL.
  im.thread = std::thread([impl = impl_] { impl->io.run(); });
  if (config.signaling_url.empty()) return {};

  static const std::regex url_re("^ws://([^:/]+):([0-9]+)(/.*)?$");
  std::smatch m;
  if (!std::regex_match(config.signaling_url, m, url_re)) return Error("unsupported signaling url");
  const std::string host = m[1].str(), port = m[2].str(), path = m[3].matched ? m[3].str() : "/";
  // Shared: the step may still run after this call gave up waiting.
  auto connected = std::make_shared<std::promise<Result<void>>>();
  auto fut = connected->get_future();
  // Resolve, TCP connect and handshake run synchronously on the host thread. On success the read
  // loop starts and register is sent; any exception clears ws.
  im.post_weak([host, port, path, connected](Impl& h) {
    Impl* impl = &h;
    try {
      asio::ip::tcp::resolver resolver(impl->io);
      auto eps = resolver.resolve(host, port);
      impl->ws.emplace(impl->io);
      beast::get_lowest_layer(*impl->ws).connect(eps);
      impl->ws->handshake(host + ":" + port, path);
      impl->read_loop(std::make_shared<beast::flat_buffer>());
      impl->send_register();
      connected->set_value(Result<void>{});
    } catch (const std::exception& e) {
      impl->ws.reset();
      connected->set_value(Error(std::string("signaling connect failed: ") + e.what()));
    }
  });
  // The connect gets up to 10 s, then registration gets up to another 10 s.
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Error("signaling connect timed out");
  if (auto r = fut.get(); !r) return r;
  if (!wait_registered(std::chrono::seconds(10))) return Error("host registration timed out");
  return {};
}

void TestHost::stop() {
  auto& im = *impl_;
  // It does nothing when never started or already stopped, since the joined thread is no longer
  // joinable.
  if (!im.thread.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  im.post_weak([done](Impl& impl) {
    impl.end_session();
    if (impl.ws) {
      beast::error_code ec;
      beast::get_lowest_layer(*impl.ws).socket().close(ec);
      impl.ws.reset();
    }
    done->set_value();
  });
  // Teardown runs on the host thread; after up to 10 s the loop is stopped anyway, and handlers
  // still queued are not run.
  done->get_future().wait_for(std::chrono::seconds(10));
  im.work.reset();
  im.io.stop();
  im.thread.join();
}

void TestHost::attach_link(std::function<void(std::string)> to_server) {
  // Posted, so it takes effect only after work queued before it.
  impl_->post_weak([f = std::move(to_server)](Impl& im) mutable { im.link = std::move(f); });
}

void TestHost::deliver(std::string frame) {
  // Handled on the host thread exactly as a frame read from the socket.
  impl_->post_weak([f = std::move(frame)](Impl& im) { im.on_frame(f); });
}

void TestHost::set_auth_script(AuthScript s) {
  // Read at the next auth reply; the handshake script is read at the next offer.
  std::lock_guard lock(impl_->mu);
  impl_->auth = std::move(s);
}
void TestHost::set_handshake_script(HandshakeScript s) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake = std::move(s);
}

bool TestHost::send_text(const std::string& label, const std::string& text) {
  DataChannelPtr ch;
  {
    std::lock_guard lock(impl_->mu);
    // Looked up under mu and sent outside it. It returns false when no channel has that label or
    // the send fails.
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return false;
    ch = it->second;
  }
  return ch->send_text(text).ok();
}

bool TestHost::send_binary(const std::string& label, const std::string& bytes) {
  DataChannelPtr ch;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return false;
    ch = it->second;
  }
  return ch->send_binary({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok();
}

bool TestHost::send_bye() {
  auto sent = std::make_shared<std::promise<bool>>();
  auto fut = sent->get_future();
  impl_->post_weak([sent](Impl& im) {
    if (!im.session) {
      sent->set_value(false);
      return;
    }
    // Bye goes out before the session is torn down. The result is false with no session or after a
    // 10 s timeout.
    im.send_json({{"type", "bye"}, {"session", im.session->id}});
    im.end_session();
    sent->set_value(true);
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return fut.get();
}

namespace {
// Runs `f` on the host's thread with the host; false when there is no session.
template <class F>
bool on_session(const std::shared_ptr<TestHost::Impl>& impl, F f) {
  // The result is false when there is no session or the host thread does not run f within 10 s.
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  impl->post_weak([done, f = std::move(f)](TestHost::Impl& im) {
    if (!im.session) {
      done->set_value(false);
      return;
    }
    f(im);
    done->set_value(true);
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return fut.get();
}
}  // namespace

bool TestHost::close_peer() {
  return on_session(impl_, [](Impl& im) {
    std::vector<DataChannelPtr> chans;
    {
      std::lock_guard lock(im.mu);
      for (auto& [l, c] : im.channels) chans.push_back(c);
    }
    for (auto& c : chans) c->close();
    // The closes go out on the SCTP thread; a stop right away would swallow them.
    for (int i = 0; i < 100; ++i) {
      bool closed = true;
      for (auto& c : chans) closed = closed && c->ready_state() == transport::DataChannelState::Closed;
      if (closed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    im.end_session();
  });
}

bool TestHost::vanish() {
  return on_session(impl_, [](Impl& im) {
    // ICE stops answering first, then the session goes without any channel close or bye.
    im.silence_ice();
    im.drop_session();
  });
}

std::string TestHost::offer_sdp() const {
  // Getters return copies taken under mu.
  std::lock_guard lock(impl_->mu);
  return impl_->offer;
}
std::string TestHost::session_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_id;
}
std::vector<std::string> TestHost::channel_labels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->labels;
}
std::vector<Received> TestHost::received(const std::string& label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->rx.find(label);
  return it == impl_->rx.end() ? std::vector<Received>{} : it->second;
}
std::vector<std::string> TestHost::closed_channels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}
std::size_t TestHost::rtp_packets_sent() const { return impl_->rtp_sent.load(); }
std::uint64_t TestHost::frames_made() const { return impl_->made.load(); }
std::vector<std::string> TestHost::frames_from_server() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_frames;
}

bool TestHost::wait_registered(milliseconds t) {
  return impl_->wait(t, [&] { return impl_->registered; });
}
bool TestHost::wait_offer(milliseconds t) {
  return impl_->wait(t, [&] { return !impl_->offer.empty(); });
}
bool TestHost::wait_channels_open(std::size_t n, milliseconds t) {
  return impl_->wait(t, [&] { return impl_->open_count >= n; });
}
bool TestHost::wait_received(const std::string& label, std::size_t n, milliseconds t) {
  // operator[] adds an empty entry for an unseen label; this is harmless under the lock.
  return impl_->wait(t, [&] { return impl_->rx[label].size() >= n; });
}
bool TestHost::wait_channels_closed(std::size_t n, milliseconds t) {
  return impl_->wait(t, [&] { return impl_->closed.size() >= n; });
}
bool TestHost::wait_rtp_sent(std::size_t n, milliseconds t) {
  // Polls every 10 ms, because RTP counting does not notify cv.
  auto until = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < until) {
    if (impl_->rtp_sent.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return impl_->rtp_sent.load() >= n;
}

}  // namespace norbe::test_host
