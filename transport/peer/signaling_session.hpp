/*
 * Makes a real signaling subscription usable by run_handshake and establish. The select arm
 * receives ServerMessage values from the subscription's inbox. read maps each one to a
 * SessionSignal, and both senders wrap the session string in a SessionId inside a ClientMessage
 * sent on the same subscription.
 */
#pragma once
// The peer session over a signaling subscription: how the handshake reads the
// session queue and sends the offer and candidates.
#include <vector>

#include "transport/messages/signaling.hpp"
#include "transport/peer/peer_session.hpp"
#include "transport/signaling/signaling.hpp"

namespace norbe::transport {

template <>
struct SubscriptionTraits<SessionSubscription> {
  // establish reads this once, before the offer, and the same string goes with the offer and every
  // candidate.
  static std::string session_id(SessionSubscription& s) { return s.session().value; }
  static auto arm(SessionSubscription& s) { return rt::on_recv(s.inbox()); }
  // Tests Answer, then Ice, then Bye. Any other message becomes Other and keeps its fmt_debug
  // text, so the handshake can log what it skips.
  static SessionSignal read(const ServerMessage& m) {
    if (auto* a = m.get_if<ServerMessage::Answer>()) return {SessionSignal::Kind::Answer, a->sdp, ""};
    if (auto* i = m.get_if<ServerMessage::Ice>()) return {SessionSignal::Kind::Ice, i->candidate, ""};
    if (m.get_if<ServerMessage::Bye>()) return {SessionSignal::Kind::Bye, "", ""};
    return {SessionSignal::Kind::Other, "", m.fmt_debug()};
  }
  static Result<void> send_offer(SessionSubscription& s, const std::string& session, const std::string& sdp) {
    return s.send(ClientMessage::Offer{SessionId{session}, sdp});
  }
  static Result<void> send_ice(SessionSubscription& s, const std::string& session, const std::string& candidate) {
    return s.send(ClientMessage::Ice{SessionId{session}, candidate});
  }
};

// PeerSession::establish for the session runner.
rt::Task<Result<PeerSession>> establish_peer_session(std::vector<IceServer> ice_servers,
                                                     SessionSubscription& subscription);

}  // namespace norbe::transport
