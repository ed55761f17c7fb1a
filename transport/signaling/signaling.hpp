#pragma once
// The viewer's connection to the signaling server. The client never touches
// the socket: connect() opens the WebSocket and hands it to signaling_pump, a
// task of its own; client, subscriptions and pump meet only through two
// queues and the routes table. Log target "norbe_transport::signaling".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/messages/signaling.hpp"
#include "base/runtime/error.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/signaling/routes.hpp"
#include "transport/signaling/ws/websocket.hpp"

namespace norbe::transport {

inline constexpr std::string_view kSignalingTarget = "norbe_transport::signaling";

// The one failure of both send operations once the pump has ended.
inline constexpr std::string_view kSignalingClosed = "signaling connection closed";

inline constexpr std::string_view DEFAULT_STUN_URL = "stun:stun.l.google.com:19302";
inline constexpr std::chrono::seconds TURN_CREDS_TIMEOUT{5};

struct LookupResult {
  HostId host_id;
  CertFingerprint fingerprint;
  ProtocolVersion version;
  SessionId session;
  bool operator==(const LookupResult&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// One session's claim on the connection. Releasing it removes its routing
// entry (whichever subscription put it there).
class SessionSubscription {
 public:
  SessionSubscription(SessionSubscription&& o) noexcept = default;
  SessionSubscription& operator=(SessionSubscription&&) = delete;
  SessionSubscription(const SessionSubscription&) = delete;
  ~SessionSubscription();

  const SessionId& session() const { return session_; }
  // Queues the message for the server; "signaling connection closed" once the
  // pump has ended (the message is dropped).
  Result<void> send(ClientMessage msg) const;
  // The next routed answer, ice or bye; none once the queue has no sender left
  // and is empty.
  rt::Task<std::optional<ServerMessage>> recv() { return inbox_.recv(); }
  // For select(): the session queue.
  rt::Receiver<ServerMessage>& inbox() { return inbox_; }

 private:
  friend class SignalingClient;
  SessionSubscription(SessionId session, rt::Receiver<ServerMessage> inbox, rt::Sender<ClientMessage> outgoing,
                      std::shared_ptr<SessionRoutes> routes)
      : routes_(std::move(routes)),
        outgoing_(std::move(outgoing)),
        inbox_(std::move(inbox)),
        session_(std::move(session)) {}

  // Released bottom up: the session queue before the sender, the routes last.
  std::shared_ptr<SessionRoutes> routes_;
  rt::Sender<ClientMessage> outgoing_;
  rt::Receiver<ServerMessage> inbox_;
  SessionId session_;
};

class SignalingClient {
 public:
  SignalingClient(SignalingClient&&) noexcept = default;
  SignalingClient& operator=(SignalingClient&&) = delete;
  SignalingClient(const SignalingClient&) = delete;
  ~SignalingClient() = default;

  // Opens the WebSocket to `url` exactly as given and starts the pump. Failure:
  // "signaling connect to {url}" caused by the WebSocket client's error. No
  // time limit: a server that never answers keeps it waiting until aborted.
  static rt::Task<Result<SignalingClient>> connect(std::string url);

  // Queues the message; never waits. "signaling connection closed" once the
  // pump has ended.
  Result<void> send(ClientMessage msg) const;
  // The next unrouted server message; none once the pump has ended and the
  // queue is empty.
  rt::Task<std::optional<ServerMessage>> recv() { return incoming_.recv(); }
  // Routes the session's answer, ice and bye to the returned subscription.
  SessionSubscription subscribe(SessionId session);

  // Sends lookup and waits for lookup_ok / not_found / error.
  rt::Task<Result<LookupResult>> lookup(HostId host_id);
  // The STUN entry, plus one TURN entry when the server sends URLs in time.
  // `wait` exists for tests; the product always uses TURN_CREDS_TIMEOUT.
  rt::Task<std::vector<IceServer>> fetch_ice_servers(rt::Clock::duration wait = TURN_CREDS_TIMEOUT);

  // The routing table, shared with the pump and the subscriptions.
  const std::shared_ptr<SessionRoutes>& routes() const { return routes_; }

 private:
  SignalingClient(rt::Sender<ClientMessage> outgoing, rt::Receiver<ServerMessage> incoming,
                  std::shared_ptr<SessionRoutes> routes, rt::TaskHandle pump)
      : pump_(std::move(pump)),
        routes_(std::move(routes)),
        incoming_(std::move(incoming)),
        outgoing_(std::move(outgoing)) {}

  // Released bottom up: closing the outgoing queue first lets the pump end by
  // its own exits; dropping the handle last detaches it.
  rt::TaskHandle pump_;
  std::shared_ptr<SessionRoutes> routes_;
  rt::Receiver<ServerMessage> incoming_;
  rt::Sender<ClientMessage> outgoing_;
};

// The task that owns the WebSocket. Ends when the outgoing queue ends, a frame
// cannot be sent, the connection ends (close frame, read error, end of stream),
// or an unrouted message finds the general queue without a reader. At its end:
// DEBUG "signaling pump exited", the outgoing queue closed, the routes emptied.
rt::Task<void> signaling_pump(ws::WriteHalf write, rt::Receiver<ClientMessage> outgoing, ws::ReadHalf read,
                              std::shared_ptr<SessionRoutes> routes, rt::Sender<ServerMessage> incoming);

}  // namespace norbe::transport
