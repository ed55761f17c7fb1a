#pragma once
// Routing of a session's answer, ice and bye to whoever subscribed to it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "transport/messages/signaling.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::transport {

// One signaling connection's table: session identifier text (byte for byte)
// -> the sending end of that session's queue. Its lock is held for one map
// operation at a time; senders that leave the table are released after it.
class SessionRoutes {
 public:
  // Inserts, or gives an existing entry the new sender (the old one is released).
  void insert(const std::string& session, rt::Sender<ServerMessage> tx);
  // A new sending end for the session's queue, or none.
  std::optional<rt::Sender<ServerMessage>> find(std::string_view session) const;
  // Removes the entry, whichever sender it holds; no entry: nothing happens.
  void remove(std::string_view session);
  // Removes every entry (the pump's end).
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, rt::Sender<ServerMessage>, std::less<>> map_;
};

// Only answer, ice and bye are routed; for any other message no lock is taken.
std::optional<rt::Sender<ServerMessage>> route_session_message(const ServerMessage& msg, const SessionRoutes& routes);

}  // namespace norbe::transport
