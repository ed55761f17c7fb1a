/*
 * Guards a per-connection map from session text to a queue sender with one mutex. Each method
 * holds the lock for a single map operation. Any sender that leaves the map is moved into a local
 * declared outside the lock's scope, so it is released only after the lock is dropped.
 */
#include "transport/signaling/routes.hpp"

namespace norbe::transport {

void SessionRoutes::insert(const std::string& session, rt::Sender<ServerMessage> tx) {
  // Declared before the lock so the replaced sender is destroyed after the lock_guard; the
  // receiver of the old queue ends once it is drained.
  rt::Sender<ServerMessage> old;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(session);
    if (it == map_.end()) {
      map_.emplace(session, std::move(tx));
    } else {
      old = std::move(it->second);
      it->second = std::move(tx);
    }
  }
}

std::optional<rt::Sender<ServerMessage>> SessionRoutes::find(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(session);
  if (it == map_.end()) return std::nullopt;
  // Returns a copy of the stored sender, so the caller can send after the lock is gone.
  return it->second;
}

void SessionRoutes::remove(std::string_view session) {
  rt::Sender<ServerMessage> old;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(session);
    // An unknown session leaves the map untouched and releases nothing.
    if (it == map_.end()) return;
    old = std::move(it->second);
    map_.erase(it);
  }
}

void SessionRoutes::clear() {
  std::map<std::string, rt::Sender<ServerMessage>, std::less<>> old;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the map under the lock; every sender in it is then released when `old` goes
    // out of scope.
    old.swap(map_);
  }
}

size_t SessionRoutes::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// Only Answer, Ice and Bye carry a session to route by. Any other kind returns nullopt before
// find, so no lock is taken.
std::optional<rt::Sender<ServerMessage>> route_session_message(const ServerMessage& msg, const SessionRoutes& routes) {
  const SessionId* session = nullptr;
  if (auto a = msg.get_if<ServerMessage::Answer>()) session = &a->session;
  else if (auto i = msg.get_if<ServerMessage::Ice>()) session = &i->session;
  else if (auto b = msg.get_if<ServerMessage::Bye>()) session = &b->session;
  if (!session) return std::nullopt;
  return routes.find(session->value);
}

}  // namespace norbe::transport
