#pragma once
// GStreamer start-up and the routing of GStreamer's and GLib's own log records
// into the process log.
#include <cstdint>

#include "transport/peer/webrtc_stack.hpp"

namespace norbe::transport {

// Initialises GStreamer once per process; safe to call from any thread.
void ensure_gstreamer();

// Routes GStreamer debug records ("gstreamer::<category>") and GLib log records
// ("glib::<domain>") into norbe::log, through the same filter. Idempotent.
void install_gstreamer_log_bridge();

// Number of GLib criticals (g_critical, g_return_if_fail) seen since start-up.
std::uint64_t glib_critical_count();

}  // namespace norbe::transport
