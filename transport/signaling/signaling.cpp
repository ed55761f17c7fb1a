/*
 * Client side of the signaling connection. connect opens the WebSocket, splits it into halves and
 * creates two unbounded queues plus a shared routes table, then spawns signaling_pump on the
 * socket's strand. Client and subscriptions only push ClientMessages into the outgoing queue; the
 * pump writes them out. Incoming Answer/Ice/Bye frames go to the matching subscription's queue,
 * and everything else goes to the general incoming queue. lookup and fetch_ice_servers read that
 * queue. When the pump ends it closes the outgoing queue and clears the routes, which turns later
 * sends into kSignalingClosed errors and ends every session queue once drained.
 */
#include "transport/signaling/signaling.hpp"

#include "base/log/log.hpp"
#include "transport/messages/json.hpp"

namespace norbe::transport {

namespace {

Error closed_error() { return Error(std::string(kSignalingClosed)); }

// Builds a bracketed, comma-separated list of quoted entries for the log; an empty vector gives
// "[]".
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quote(v[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- subscription

SessionSubscription::~SessionSubscription() {
  // A moved-from subscription has a null routes_ and removes nothing. Removal goes by session
  // text, so it also drops a newer subscription's entry for the same session.
  if (routes_) routes_->remove(session_.value);
}

Result<void> SessionSubscription::send(ClientMessage msg) const {
  // A failed send means the pump has closed its receiving end; the message is discarded.
  if (!outgoing_.send(std::move(msg))) return closed_error();
  return {};
}

// ---------------------------------------------------------------- client

rt::Task<Result<SignalingClient>> SignalingClient::connect(std::string url) {
  auto stream = co_await ws::connect(url);
  if (!stream) co_return std::move(stream).error().context("signaling connect to " + url);
  auto [write, read] = ws::split(std::move(*stream));
  auto [out_tx, out_rx] = rt::unbounded<ClientMessage>();
  auto [in_tx, in_rx] = rt::unbounded<ServerMessage>();
  // Shared three ways: the client, each subscription and the pump; the table lives until the last
  // of them lets go.
  auto routes = std::make_shared<SessionRoutes>();
  // The pump runs on the socket's own strand, so every operation of the
  // WebSocket, the library's internal ones included, is serialised.
  auto strand = write.executor();
  auto pump = rt::spawn_on(strand, signaling_pump(std::move(write), std::move(out_rx), std::move(read), routes,
                                                  std::move(in_tx)));
  co_return SignalingClient(std::move(out_tx), std::move(in_rx), std::move(routes), std::move(pump));
}

Result<void> SignalingClient::send(ClientMessage msg) const {
  if (!outgoing_.send(std::move(msg))) return closed_error();
  return {};
}

// Inserting under an existing session replaces the earlier subscription's sender; that older queue
// ends once it is drained.
SessionSubscription SignalingClient::subscribe(SessionId session) {
  auto [tx, rx] = rt::unbounded<ServerMessage>();
  routes_->insert(session.value, std::move(tx));
  return SessionSubscription(std::move(session), std::move(rx), outgoing_, routes_);
}

// Reads the general queue, so any unrouted message that arrives first is consumed and lost to
// other readers. Such messages are logged at debug and skipped.
rt::Task<Result<LookupResult>> SignalingClient::lookup(HostId host_id) {
  auto sent = send(ClientMessage::Lookup{host_id});
  if (!sent) co_return std::move(sent).error();
  for (;;) {
    std::optional<ServerMessage> m = co_await recv();
    if (!m) co_return Error("signaling closed before lookup result");
    if (auto ok = m->get_if<ServerMessage::LookupOk>())
      co_return LookupResult{ok->host_id, ok->fingerprint, ok->version, ok->session};
    if (auto nf = m->get_if<ServerMessage::NotFound>()) co_return Error("host " + nf->host_id.fmt() + " not online");
    if (auto err = m->get_if<ServerMessage::Error>())
      co_return Error("lookup rejected: " + std::string(fmt_debug(err->code)) + " \u2014 " + err->message);
    log::debug(kSignalingTarget, "unexpected message before lookup result", {{"other", m->fmt_debug()}});
  }
}

rt::Task<std::vector<IceServer>> SignalingClient::fetch_ice_servers(rt::Clock::duration wait) {
  std::vector<IceServer> servers;
  // The STUN entry goes in first, so every return path yields at least one server.
  servers.push_back(IceServer{{std::string(DEFAULT_STUN_URL)}, "", ""});
  // If the request cannot even be queued, the result is STUN only, with no log.
  if (!send(ClientMessage::TurnCreds{})) co_return servers;
  // The deadline is fixed once, so skipped messages do not extend the total wait.
  const rt::Deadline deadline = rt::Clock::now() + wait;
  for (;;) {
    // The queue first, the deadline second: a message already waiting wins.
    auto ev = co_await rt::select_biased(rt::on_recv(incoming_), rt::on_deadline(deadline));
    if (ev.index() == 1) {
      log::warn(kSignalingTarget, "TurnCreds request timed out \u2014 using STUN only");
      co_return servers;
    }
    std::optional<ServerMessage>& m = std::get<0>(ev);
    // A none from the queue means the pump has ended.
    if (!m) {
      log::info(kSignalingTarget, "no TURN servers configured \u2014 using STUN only");
      co_return servers;
    }
    if (auto tc = m->get_if<ServerMessage::TurnCreds>()) {
      if (tc->urls.empty()) {
        log::info(kSignalingTarget, "no TURN servers configured \u2014 using STUN only");
        co_return servers;
      }
      log::info(kSignalingTarget, "TURN servers configured", {{"turn_urls", debug_list(tc->urls)}});
      servers.push_back(IceServer{tc->urls, tc->username, tc->credential});
      co_return servers;
    }
    log::debug(kSignalingTarget, "fetch_ice_servers: skipping non-TurnCreds message", {{"other", m->fmt_debug()}});
  }
}

// ---------------------------------------------------------------- pump

namespace {

// Tells the pump whether to keep reading or to shut down.
enum class Step { Next, Exit };

// Close, error and end of stream end the pump, while binary, ping, pong and raw frames are
// ignored. Only text frames are parsed. Unparsable text is logged and skipped, not treated as
// fatal.
Step handle_frame(ws::ReadItem& item, const SessionRoutes& routes, const rt::Sender<ServerMessage>& incoming) {
  using K = ws::ReadItem::Kind;
  switch (item.kind) {
    case K::End:
    case K::Error:
    case K::Close: return Step::Exit;
    case K::Binary:
    case K::Ping:
    case K::Pong:
    case K::Raw: return Step::Next;
    case K::Text: break;
  }
  auto msg = ServerMessage::deserialize(item.data);
  if (!msg) {
    log::warn(kSignalingTarget, "invalid server message", {{"error", msg.error().chain()}});
    return Step::Next;
  }
  if (auto session = route_session_message(*msg, routes)) {
    session->send(std::move(*msg));  // a gone reader costs only this message
    return Step::Next;
  }
  // A failed send means nobody reads the general queue any more, so the pump stops.
  if (!incoming.send(std::move(*msg))) return Step::Exit;
  return Step::Next;
}

}  // namespace

rt::Task<void> signaling_pump(ws::WriteHalf write, rt::Receiver<ClientMessage> outgoing, ws::ReadHalf read,
                              std::shared_ptr<SessionRoutes> routes, rt::Sender<ServerMessage> incoming) {
  for (;;) {
    // Unbiased wait over both sources; index 0 is an outgoing message, index 1 a frame read from
    // the socket.
    auto ev = co_await rt::select(rt::on_recv(outgoing), ws::on_read(read));
    if (ev.index() == 0) {
      std::optional<ClientMessage> m = std::move(std::get<0>(ev));
      // The outgoing queue has ended because no sender remains, so the pump exits normally.
      if (!m) break;
      std::string text = m->serialize();
      // Neither the queue nor the socket is read while the frame goes out.
      Result<void> sent = co_await write.send_text(std::move(text));
      // The sent message is released right after the write completes rather than at the next loop
      // turn.
      m.reset();
      if (!sent) {
        log::debug(kSignalingTarget, "signaling ws send failed", {{"error", sent.error().chain()}});
        break;
      }
      continue;
    }
    if (handle_frame(std::get<1>(ev), *routes, incoming) == Step::Exit) break;
  }
  log::debug(kSignalingTarget, "signaling pump exited");
  // Teardown order: close outgoing first so every send fails at once, then empty the routes to end
  // the session queues. Next drop both socket halves, and finally release the table and the
  // general sender so recv() returns none after draining.
  outgoing.close();
  routes->clear();
  write = ws::WriteHalf();
  read = ws::ReadHalf();
  routes.reset();
  incoming.reset();
}

}  // namespace norbe::transport
