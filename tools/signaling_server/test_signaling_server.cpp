#include "tools/signaling_server/test_signaling_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace norbe::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using transport::ClientMessage;
using transport::ServerMessage;
template <class T>
using Task = asio::awaitable<T>;
// as_tuple makes each awaited operation hand back its error code instead of throwing, so every
// step checks ec itself.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Lets conns hold plain and TLS connections alike.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void enqueue(WsFrame f) = 0;
  virtual void drop() = 0;
  virtual void go_silent() = 0;
};

// conn is the index of the connection that registered; registered turns true only after a
// RegisterAnswer on that same connection.
struct HostEntry {
  transport::HostId host_id;
  transport::CertFingerprint fingerprint;
  transport::ProtocolVersion version;
  size_t conn = 0;
  bool registered = false;
};

// Connection indices of a session's two ends: the one that looked the host up and the host's.
struct SessionEntry {
  size_t viewer = 0;
  size_t host = 0;
};

}  // namespace

struct TestSignalingServer::Impl {
  Options opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  uint16_t port = 0;

  // Shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedFrame> received;
  std::vector<HandshakeRecord> handshakes;
  // open[i] is true from accept until connection i finishes; its size is the count of connections
  // ever accepted, which connections() reports.
  std::vector<bool> open;
  std::map<std::string, std::vector<WsFrame>> scripts;
  // Starts with a default value, so a TurnCreds request is answered unless set_turn_creds(nullopt)
  // was called.
  std::optional<ServerMessage::TurnCreds> turn_creds = ServerMessage::TurnCreds{};

  // Server thread only.
  std::vector<std::shared_ptr<ConnBase>> conns;
  std::map<uint32_t, HostEntry> hosts;
  std::map<std::string, SessionEntry> sessions;
  uint64_t next_session = 1;
  uint64_t next_nonce = 1;

  void record(size_t conn, WsFrame f) {
    std::lock_guard lock(mu);
    received.push_back({conn, std::move(f)});
    cv.notify_all();
  }
  void set_closed(size_t conn) {
    std::lock_guard lock(mu);
    open[conn] = false;
    cv.notify_all();
  }

  void send_to(size_t conn, const ServerMessage& m) {
    // A slot that was reset makes the reply vanish without error.
    if (conn < conns.size() && conns[conn]) conns[conn]->enqueue(WsFrame::message(m));
  }

  // Reacts to one text frame of connection `conn` (server thread).
  void on_text(size_t conn, const std::string& text) {
    auto parsed = ClientMessage::deserialize(text);
    if (parsed.ok()) {
      std::vector<WsFrame> replies;
      bool scripted = false;
      {
        std::lock_guard lock(mu);
        // Scripted replies take the place of the relay for that message tag; the list is copied
        // under mu and sent in order. A Silence frame also ends the writer, so frames after it are
        // never sent.
        auto it = scripts.find(std::string(parsed->tag()));
        if (it != scripts.end()) {
          replies = it->second;
          scripted = true;
        }
      }
      if (scripted) {
        for (auto& f : replies) {
          if (f.kind == WsFrame::Kind::Silence) conns[conn]->go_silent();
          conns[conn]->enqueue(std::move(f));
        }
        return;
      }
    }
    // Without relay mode, text that matched no script is only recorded, even when it did not
    // parse.
    if (!opts.relay) return;
    if (!parsed.ok()) {
      send_to(conn, ServerMessage::Error{transport::ErrorCode::BadMessage, parsed.error().chain()});
      return;
    }
    relay(conn, *parsed);
  }

  void relay(size_t conn, const ClientMessage& m) {
    if (auto r = m.get_if<ClientMessage::Register>()) {
      // Registering the same id again replaces the entry and clears registered; each registration
      // gets a fresh nonce, nonce-1, then nonce-2 and so on.
      hosts[r->host_id.value] = HostEntry{r->host_id, r->fingerprint, r->version, conn, false};
      send_to(conn, ServerMessage::RegisterChallenge{"nonce-" + std::to_string(next_nonce++)});
    } else if (m.get_if<ClientMessage::RegisterAnswer>()) {
      // Marks every host entry from this connection registered, sending one Registered per entry.
      for (auto& [id, h] : hosts)
        if (h.conn == conn) {
          h.registered = true;
          send_to(conn, ServerMessage::Registered{h.host_id});
        }
    } else if (auto l = m.get_if<ClientMessage::Lookup>()) {
      auto it = hosts.find(l->host_id.value);
      // A host whose connection has ended, its slot reset, counts as not found.
      if (it == hosts.end() || !it->second.registered || !conns[it->second.conn]) {
        send_to(conn, ServerMessage::NotFound{l->host_id});
        return;
      }
      // Session ids count up from s1 across all lookups of this server.
      std::string id = "s" + std::to_string(next_session++);
      sessions[id] = SessionEntry{conn, it->second.conn};
      send_to(conn, ServerMessage::LookupOk{it->second.host_id, it->second.fingerprint, it->second.version,
                                            transport::SessionId{id}});
    } else if (m.get_if<ClientMessage::TurnCreds>()) {
      std::optional<ServerMessage::TurnCreds> creds;
      {
        std::lock_guard lock(mu);
        creds = turn_creds;
      }
      if (creds) send_to(conn, *creds);
    } else if (auto o = m.get_if<ClientMessage::Offer>()) {
      forward(conn, o->session, ServerMessage::Offer{o->session, o->sdp});
    } else if (auto a = m.get_if<ClientMessage::Answer>()) {
      forward(conn, a->session, ServerMessage::Answer{a->session, a->sdp});
    } else if (auto i = m.get_if<ClientMessage::Ice>()) {
      forward(conn, i->session, ServerMessage::Ice{i->session, i->candidate});
    } else if (auto b = m.get_if<ClientMessage::Bye>()) {
      forward(conn, b->session, ServerMessage::Bye{b->session});
    }
  }

  void forward(size_t from, const transport::SessionId& session, const ServerMessage& m) {
    auto it = sessions.find(session.value);
    // Only the session's two ends may send on it; the message goes to the other end, and vanishes
    // if that end's slot is gone.
    if (it == sessions.end() || (it->second.viewer != from && it->second.host != from)) {
      send_to(from, ServerMessage::Error{transport::ErrorCode::BadMessage, "unknown session"});
      return;
    }
    send_to(it->second.viewer == from ? it->second.host : it->second.viewer, m);
  }

  template <class NextLayer>
  struct Conn : ConnBase, std::enable_shared_from_this<Conn<NextLayer>> {
    Impl* server;
    size_t index;
    websocket::stream<NextLayer, false> ws;
    std::deque<WsFrame> outq;
    asio::steady_timer wake;
    // stopped ends the writer loop; silent, set by a scripted Silence frame, is read after each
    // incoming message.
    bool stopped = false;
    bool silent = false;

    template <class... Args>
    Conn(Impl* s, size_t i, Args&&... args)
        : server(s), index(i), ws(std::forward<Args>(args)...), wake(s->io, asio::steady_timer::time_point::max()) {}

    void enqueue(WsFrame f) override {
      outq.push_back(std::move(f));
      wake.cancel();
    }
    void go_silent() override { silent = true; }
    void drop() override {
      stopped = true;
      error_code ec;
      beast::get_lowest_layer(ws).close(ec);
      wake.cancel();
    }

    // `self` keeps the connection alive while the writer runs.
    Task<void> writer([[maybe_unused]] std::shared_ptr<Conn> self) {
      while (!stopped) {
        if (outq.empty()) {
          // The queue is checked before each wait, so frames queued during a write are sent
          // without needing a cancel.
          wake.expires_at(asio::steady_timer::time_point::max());
          co_await wake.async_wait(tuple_awaitable);
          continue;
        }
        WsFrame f = std::move(outq.front());
        outq.pop_front();
        error_code ec;
        // Silence ends the writer here, leaving any later frames queued and unsent.
        if (f.kind == WsFrame::Kind::Silence) co_return;
        if (f.kind == WsFrame::Kind::Close) {
          // Sends a close frame with the given code and reason and ends the writer whatever the
          // result.
          std::tie(ec) = co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(f.close_code), f.data), tuple_awaitable);
          co_return;
        }
        if (f.kind == WsFrame::Kind::Ping) {
          std::tie(ec) = co_await ws.async_ping(websocket::ping_data(f.data), tuple_awaitable);
          if (ec) co_return;
          continue;
        }
        ws.binary(f.kind == WsFrame::Kind::Binary);
        size_t n;
        // Sends the data in pieces of fragment bytes, only the last one final; 10 bytes with
        // fragment 4 go as 4, 4 and 2.
        if (f.fragment > 0) {
          for (size_t off = 0; off < f.data.size(); off += n) {
            const size_t len = std::min(f.fragment, f.data.size() - off);
            std::tie(ec, n) = co_await ws.async_write_some(off + len == f.data.size(),
                                                           asio::buffer(f.data.data() + off, len), tuple_awaitable);
            if (ec) co_return;
          }
          continue;
        }
        std::tie(ec, n) = co_await ws.async_write(asio::buffer(f.data), tuple_awaitable);
        if (ec) co_return;
      }
    }

    Task<void> run(std::shared_ptr<Conn> self) {
      // Only the TLS stream needs its own handshake before HTTP.
      if constexpr (!std::is_same_v<NextLayer, tcp::socket>) {
        error_code ec;
        std::tie(ec) = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (ec) {
          server->set_closed(index);
          co_return;
        }
      }
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      {
        error_code ec;
        size_t n = 0;
        // The upgrade request is read by hand so it can be recorded and the handshake mode
        // applied; async_accept(req) later finishes the upgrade from it.
        std::tie(ec, n) = co_await http::async_read(ws.next_layer(), buf, req, tuple_awaitable);
        if (ec) {
          server->set_closed(index);
          co_return;
        }
      }
      HandshakeRecord rec{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      {
        std::lock_guard lock(server->mu);
        server->handshakes.push_back(rec);
        server->cv.notify_all();
      }
      if (server->opts.handshake == HandshakeMode::Stall) {
        // Never answer; wait for the client to go away.
        char byte;
        // Returns once the client sends a byte or closes; either way the connection then counts as
        // closed.
        co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
        server->set_closed(index);
        co_return;
      }
      if (server->opts.handshake == HandshakeMode::Reject) {
        // 11 means HTTP/1.1; the reply has an empty body with Content-Length 0, and the socket is
        // closed after it.
        http::response<http::string_body> res{static_cast<http::status>(server->opts.reject_status), 11};
        res.set(http::field::content_length, "0");
        co_await http::async_write(ws.next_layer(), res, tuple_awaitable);
        error_code ec;
        beast::get_lowest_layer(ws).close(ec);
        server->set_closed(index);
        co_return;
      }
      // Accepts messages up to 256 MiB; with auto-fragment off each write goes as one frame unless
      // a frame's fragment size splits it.
      ws.read_message_max(256u << 20);
      ws.auto_fragment(false);
      {
        error_code ec;
        std::tie(ec) = co_await ws.async_accept(req, tuple_awaitable);
        if (ec) {
          server->set_closed(index);
          co_return;
        }
      }
      // Pongs are recorded as Pong frames, so a test can see answers to pings it pushed.
      ws.control_callback([server = server, index = index](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong)
          server->record(index, WsFrame{WsFrame::Kind::Pong, std::string(payload), 1000});
      });
      // The writer starts only after the upgrade, so frames pushed earlier wait in outq.
      asio::co_spawn(server->io, writer(self), asio::detached);
      for (;;) {
        beast::flat_buffer msg;
        error_code ec;
        size_t n = 0;
        std::tie(ec, n) = co_await ws.async_read(msg, tuple_awaitable);
        if (ec) break;
        std::string data = beast::buffers_to_string(msg.data());
        if (ws.got_text()) {
          server->record(index, WsFrame::text(data));
          server->on_text(index, data);
        } else {
          server->record(index, WsFrame::binary(data));
        }
        // Reads the raw socket so nothing is answered, the close frame included, until the client
        // drops the connection.
        if (silent) {
          // Swallow whatever comes (the client's close frame too) until the client goes.
          char sink[4096];
          do {
            std::tie(ec, n) = co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(sink), tuple_awaitable);
          } while (!ec);
          break;
        }
      }
      // Ends the writer, marks the connection closed and drops the table's reference; the
      // coroutines' own self copies keep the Conn alive until both finish.
      stopped = true;
      wake.cancel();
      server->set_closed(index);
      if (index < server->conns.size()) server->conns[index].reset();
    }
  };

  Task<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket sock(io);
      std::tie(ec, sock) = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      // The index equals the current table size, and open grows with conns on this thread, so both
      // stay in step.
      size_t index = conns.size();
      {
        std::lock_guard lock(mu);
        open.push_back(true);
        cv.notify_all();
      }
      if (tls) {
        auto c = std::make_shared<Conn<ssl::stream<tcp::socket>>>(this, index, std::move(sock), *tls);
        conns.push_back(c);
        asio::co_spawn(io, c->run(c), asio::detached);
      } else {
        auto c = std::make_shared<Conn<tcp::socket>>(this, index, std::move(sock));
        conns.push_back(c);
        asio::co_spawn(io, c->run(c), asio::detached);
      }
    }
  }
};

TestSignalingServer::TestSignalingServer() : TestSignalingServer(Options{}) {}

TestSignalingServer::TestSignalingServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  // TLS is used only when both a certificate and a key were given.
  if (!impl_->opts.tls_cert_pem.empty() && !impl_->opts.tls_key_pem.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->opts.tls_cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->opts.tls_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // io.run keeps going while accept_loop waits, so the thread lasts until io.stop in the
  // destructor.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestSignalingServer::~TestSignalingServer() {
  // Closing the acceptor ends accept_loop; dropping each connection closes its socket so its
  // reader fails and marks it closed.
  asio::post(impl_->io, [this] {
    error_code ec;
    impl_->acceptor.close(ec);
    for (auto& c : impl_->conns)
      if (c) c->drop();
  });
  // Give the connections a moment to unwind, then stop whatever is left.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Waits up to 2 seconds, checking every 5 ms, for every open flag to fall, then stops io
  // regardless.
  while (!impl_->io.stopped() && std::chrono::steady_clock::now() < until) {
    bool any_open = false;
    {
      std::lock_guard lock(impl_->mu);
      for (bool o : impl_->open) any_open = any_open || o;
    }
    if (!any_open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TestSignalingServer::port() const { return impl_->port; }

std::string TestSignalingServer::url(const std::string& path) const {
  if (impl_->tls) return "wss://localhost:" + std::to_string(impl_->port) + path;
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void TestSignalingServer::script(const std::string& type, std::vector<WsFrame> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[type] = std::move(replies);
}

void TestSignalingServer::clear_script(const std::string& type) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(type);
}

void TestSignalingServer::set_turn_creds(std::optional<ServerMessage::TurnCreds> creds) {
  std::lock_guard lock(impl_->mu);
  impl_->turn_creds = std::move(creds);
}

// Posted onto the server thread, which owns conns; with no index the newest connection is used,
// and an ended or unknown index is ignored.
void TestSignalingServer::push(WsFrame frame, std::optional<size_t> conn) {
  asio::post(impl_->io, [this, frame = std::move(frame), conn]() mutable {
    if (impl_->conns.empty()) return;
    size_t i = conn.value_or(impl_->conns.size() - 1);
    if (i < impl_->conns.size() && impl_->conns[i]) impl_->conns[i]->enqueue(std::move(frame));
  });
}

// Same choice of connection as push; dropping closes the socket, and the connection is marked
// closed once its reader ends.
void TestSignalingServer::drop(std::optional<size_t> conn) {
  asio::post(impl_->io, [this, conn] {
    if (impl_->conns.empty()) return;
    size_t i = conn.value_or(impl_->conns.size() - 1);
    if (i < impl_->conns.size() && impl_->conns[i]) impl_->conns[i]->drop();
  });
}

std::vector<ReceivedFrame> TestSignalingServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::string> TestSignalingServer::texts(size_t conn) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->received)
    if (r.conn == conn && r.frame.kind == WsFrame::Kind::Text) out.push_back(r.frame.data);
  return out;
}

std::vector<HandshakeRecord> TestSignalingServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

size_t TestSignalingServer::connections() const {
  std::lock_guard lock(impl_->mu);
  // Counts every connection ever accepted, open or closed.
  return impl_->open.size();
}

bool TestSignalingServer::is_open(size_t conn) const {
  std::lock_guard lock(impl_->mu);
  return conn < impl_->open.size() && impl_->open[conn];
}

// Polls every 2 ms without holding mu, so pred may call the other locking methods.
bool TestSignalingServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool TestSignalingServer::wait_received(size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts frames of all connections together, recorded pongs included.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= total; });
}

bool TestSignalingServer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open.size() >= n; });
}

bool TestSignalingServer::wait_closed(size_t conn, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return conn < impl_->open.size() && !impl_->open[conn]; });
}

}  // namespace norbe::testing
