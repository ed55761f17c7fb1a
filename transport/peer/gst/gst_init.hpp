#pragma once
// GStreamer start-up and the routing of GStreamer's and GLib's own log records
// into the process log.
#include <cstdint>

namespace norbe::transport {

// Initialises GStreamer once per process; safe to call from any thread.
void ensure_gstreamer();

// Loads the WebRTC elements and makes the process's DTLS certificate on a thread
// of its own, once, so that the first connect does not wait for them (the
// certificate's key alone takes a few hundred milliseconds). Returns at once.
void prepare_webrtc_stack();

// Routes GStreamer debug records ("gstreamer::<category>") and GLib log records
// ("glib::<domain>") into norbe::log, through the same filter. Idempotent.
void install_gstreamer_log_bridge();

// Number of GLib criticals (g_critical, g_return_if_fail) seen since start-up.
std::uint64_t glib_critical_count();

}  // namespace norbe::transport
