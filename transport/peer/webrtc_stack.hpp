#pragma once
// Start-up of the WebRTC stack under the peer sessions, for the program that
// hosts them.

namespace norbe::transport {

// Routes the stack's own log records, and those of the libraries under it,
// into norbe::log through the same filter. Idempotent.
void install_webrtc_log_bridge();

// Loads the WebRTC elements and makes the process's DTLS certificate on a thread
// of its own, once, so that the first connect does not wait for them (the
// certificate's key alone takes a few hundred milliseconds). Returns at once.
void prepare_webrtc_stack();

}  // namespace norbe::transport
