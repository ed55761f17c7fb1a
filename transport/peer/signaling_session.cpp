/*
 * Binds PeerSession::establish to SessionSubscription, so the session runner calls one plain
 * function and needs no template.
 */
#include "transport/peer/signaling_session.hpp"

namespace norbe::transport {

rt::Task<Result<PeerSession>> establish_peer_session(std::vector<IceServer> ice_servers,
                                                     SessionSubscription& subscription) {
  co_return co_await PeerSession::establish(std::move(ice_servers), subscription);
}

}  // namespace norbe::transport
