/*
 * Specializes SubscriptionTraits for SessionSubscription, so that the generic peer handshake can
 * wait on, read and write through a signaling session subscription. Server messages are mapped to
 * session signals: an answer's SDP, an ICE candidate's text, a bye, or, for any other kind, only
 * its debug text. Offers and candidates go out as client messages tagged with the session ID the
 * caller passes.
 */
#pragma once
// How the peer handshake reads and writes through a signaling subscription.
#include <string>

#include "transport/messages/signaling.hpp"
#include "transport/peer/peer_session.hpp"
#include "transport/signaling/signaling.hpp"

namespace norbe::transport {

template <>
struct SubscriptionTraits<SessionSubscription> {
  using Sub = SessionSubscription;
  static std::string session_id(Sub& s) { return s.session().value; }
  // The handshake waits on this receive event from the subscription's inbox, next to its own
  // events.
  static auto arm(Sub& s) { return rt::on_recv(s.inbox()); }
  static SessionSignal read(const ServerMessage& m) {
    if (const auto* a = m.get_if<ServerMessage::Answer>()) return {SessionSignal::Kind::Answer, a->sdp, {}};
    if (const auto* i = m.get_if<ServerMessage::Ice>()) return {SessionSignal::Kind::Ice, i->candidate, {}};
    if (m.get_if<ServerMessage::Bye>()) return {SessionSignal::Kind::Bye, {}, {}};
    // The third field carries the debug text only for this fallback kind; answer, candidate and
    // bye leave it empty.
    return {SessionSignal::Kind::Other, {}, m.fmt_debug()};
  }
  static Result<void> send_offer(Sub& s, const std::string& session, const std::string& sdp) {
    return s.send(ClientMessage(ClientMessage::Offer{SessionId{session}, sdp}));
  }
  static Result<void> send_ice(Sub& s, const std::string& session, const std::string& candidate) {
    return s.send(ClientMessage(ClientMessage::Ice{SessionId{session}, candidate}));
  }
};

}  // namespace norbe::transport
