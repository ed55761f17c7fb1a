#pragma once
// The GStreamer implementation's own helpers, for the test host that is a
// GStreamer peer too.
#include "transport/peer/peer_connection.hpp"

typedef struct _GstElement GstElement;
typedef struct _NiceAgent NiceAgent;

namespace norbe::transport::webrtc {

// Gives a webrtcbin's ICE agent 127.0.0.1 when no other interface is up.
void add_loopback_when_alone(GstElement* webrtc);
// A webrtcbin's libnice agent (a new reference), or null.
NiceAgent* nice_agent_of(GstElement* webrtc);

}  // namespace norbe::transport::webrtc
