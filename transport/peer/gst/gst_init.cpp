// Starts GStreamer once per process and warms the WebRTC plugins up on a background thread. It
// also routes GStreamer debug records and GLib log records into norbe::log. GStreamer records go
// through gst_record, which maps levels and uses the target gstreamer::<category>. GLib records
// arrive through the default handler or the structured writer, and both paths end in glib_record,
// which also counts criticals. Each entry point runs its body once through std::call_once. The
// bridge sets the GLib handlers before it calls ensure_gstreamer, so start-up records are caught
// only when nothing initialised GStreamer earlier.
#define GST_USE_UNSTABLE_API 1
#include "transport/peer/gst/gst_init.hpp"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/log.hpp"

namespace norbe::transport {
namespace {

// Counts criticals whether or not the log filter lets them through. glib_critical_count reads it.
std::atomic<std::uint64_t> g_criticals{0};

log::Level from_gst(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return log::Level::Error;
    case GST_LEVEL_WARNING: return log::Level::Warn;
    // GStreamer's info is chatty: it lands at our debug level.
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: return log::Level::Debug;
    // Every other level, the debug, log and trace ones among them, lands at trace.
    default: return log::Level::Trace;
  }
}

void gst_record(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
                GObject* object, GstDebugMessage* message, gpointer) {
  std::string target = "gstreamer::";
  target += category ? gst_debug_category_get_name(category) : "default";
  const log::Level lv = from_gst(level);
  // The filter is checked first, so a record that would be dropped costs no formatting of its
  // text.
  if (!log::enabled(target, lv)) return;
  const gchar* text = gst_debug_message_get(message);
  std::string where = std::string(file ? file : "") + ":" + std::to_string(line) + " " + (function ? function : "");
  log::Event ev{target, lv, text ? text : "", {{"at", where}}};
  if (object && GST_IS_OBJECT(object)) {
    // The name is read without the object lock: a debug record may come from
    // inside a section that already holds it.
    const gchar* name = GST_OBJECT_NAME(object);
    if (name) ev.fields.push_back({"object", name});
  }
  log::emit(std::move(ev));
}

log::Level from_glib(GLogLevelFlags flags) {
  // ERROR and CRITICAL both map to Error. The tests run from most severe down, so the highest bit
  // set decides.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

void glib_record(const gchar* domain, GLogLevelFlags flags, const gchar* message) {
  // Counted before the filter check, so a critical that is filtered out still counts.
  if (flags & G_LOG_LEVEL_CRITICAL) g_criticals.fetch_add(1);
  std::string target = "glib";
  if (domain && *domain) target += std::string("::") + domain;
  const log::Level lv = from_glib(flags);
  if (!log::enabled(target, lv)) return;
  log::Event ev{target, lv, message ? message : "", {}};
  if (flags & G_LOG_LEVEL_CRITICAL) ev.fields.push_back({"glib_level", "critical"});
  log::emit(std::move(ev));
}

void glib_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  glib_record(domain, flags, message);
}

// The structured writer passes key/value fields, and a length of -1 marks a NUL-terminated value.
// The domain is taken only in that form.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  const gchar* domain = nullptr;
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const gchar*>(fields[i].value);
    else if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
      message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                     : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
  }
  glib_record(domain, flags, message.c_str());
  // HANDLED stops GLib from also writing the record itself.
  return G_LOG_WRITER_HANDLED;
}

// The most verbose GStreamer level our filter lets through for "gstreamer".
GstDebugLevel gst_threshold() {
  // Maps our filter back onto GStreamer levels. Trace enabled gives DEBUG, which from_gst turns
  // back into trace. Debug gives INFO, and warn gives WARNING. A filter set at info also ends at
  // WARNING, because from_gst maps no GStreamer level to info.
  if (log::enabled("gstreamer", log::Level::Trace)) return GST_LEVEL_DEBUG;
  if (log::enabled("gstreamer", log::Level::Debug)) return GST_LEVEL_INFO;
  if (log::enabled("gstreamer", log::Level::Warn)) return GST_LEVEL_WARNING;
  return GST_LEVEL_ERROR;
}

}  // namespace

void ensure_gstreamer() {
  static std::once_flag once;
  // Concurrent first callers wait for the single gst_init, which is given no command line to read.
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

// One offer on a throwaway webrtcbin: it loads every plugin a session uses (ICE,
// DTLS, SRTP, SCTP, RTP) and makes the process-wide DTLS certificate.
void make_throwaway_offer() {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    // A webrtcbin that was never added to a bin is still floating, so ref_sink and then unref
    // frees it.
    if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
    if (pipeline) gst_object_unref(pipeline);
    return;
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    if (trans) gst_object_unref(trans);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "prepare", nullptr, &channel);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    // Blocks this thread until webrtcbin answers; the reply itself is never read.
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    if (channel) g_object_unref(channel);
  }
  // Reached also when PLAYING failed, so the pipeline is brought down and released on every path
  // past the creation check.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace

void prepare_webrtc_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Detached, so the caller never waits for the warm-up, and the once flag means a single thread
    // does it.
    std::thread([] {
      ensure_gstreamer();
      make_throwaway_offer();
    }).detach();
  });
}

void install_gstreamer_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before gst_init, so that start-up records take the same road.
    g_log_set_default_handler(glib_handler, nullptr);
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    ensure_gstreamer();
    // Removing the default printer leaves gst_record as the only output, so records are not also
    // printed by GStreamer itself.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_record, nullptr, nullptr);
    // GST_DEBUG, when set, says more precisely what GStreamer should produce.
    if (!std::getenv("GST_DEBUG")) gst_debug_set_default_threshold(gst_threshold());
    gst_debug_set_active(TRUE);
  });
}

// An alias: installing either bridge installs both the GStreamer and the GLib routing.
void install_webrtc_log_bridge() { install_gstreamer_log_bridge(); }

std::uint64_t glib_critical_count() { return g_criticals.load(); }

}  // namespace norbe::transport
