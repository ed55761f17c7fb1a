// WebSocket client on Boost.Beast, plain TCP or TLS through OpenSSL.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "transport/signaling/ws/websocket.hpp"

namespace norbe::transport::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kMaxMessage = 64u << 20;
// How long a failed or closed connection waits for the server to end it.
constexpr std::chrono::seconds kCloseWait{5};

// The TCP socket under the WebSocket, a type of its own only so that the
// WebSocket's teardown finds the bounded one below.
class Socket : public tcp::socket {
 public:
  explicit Socket(tcp::socket&& s) : tcp::socket(std::move(s)) {}
};

// After the close frames (its own, as after an oversize message, or the reply
// to the server's) the client waits for the server to end the connection: for
// TLS its close_notify, then the end of TCP. A silent server would hold the
// connection, and with it the session, for ever; the library's own timeouts
// do not cover this wait without also limiting a healthy idle connection, so
// the socket is closed after kCloseWait instead.
template <class Teardown, class Handler>
void bounded_teardown(Socket& lowest, Teardown teardown, Handler&& handler) {
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : timer(ex, kCloseWait) {}
    asio::steady_timer timer;
    std::atomic<bool> done{false};
  };
  auto watch = std::make_shared<Watch>(lowest.get_executor());
  // While the teardown runs, its operation keeps the stream, and so `lowest`, alive.
  watch->timer.async_wait([watch, &lowest](error_code ec) {
    if (ec || watch->done) return;
    error_code ignored;
    lowest.close(ignored);
  });
  asio::async_compose<Handler, void(error_code)>(
      [watch, teardown = std::move(teardown), started = false](auto& self, error_code ec = {}) mutable {
        if (!started) {
          started = true;
          teardown(std::move(self));
          return;
        }
        watch->done = true;
        watch->timer.cancel();
        self.complete(ec);
      },
      handler, lowest);
}

template <class Handler>
void async_teardown(beast::role_type role, Socket& s, Handler&& handler) {
  bounded_teardown(
      s, [role, &s](auto&& self) { websocket::async_teardown(role, static_cast<tcp::socket&>(s), std::move(self)); },
      std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<Socket>& s, Handler&& handler) {
  bounded_teardown(
      s.next_layer(), [role, &s](auto&& self) { beast::async_teardown(role, s, std::move(self)); },
      std::forward<Handler>(handler));
}

// Characters RFC 3986 allows anywhere in a URI reference.
bool uri_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%': return true;
    default: return false;
  }
}

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and verification (no brackets)
  std::string port;         // digits
  std::string host_header;  // host and port as written
  std::string resource;     // path and query
};

Result<Target> parse_target(std::string_view text) {
  for (unsigned char c : text)
    if (!uri_char(c)) return Error("HTTP format error: invalid uri character");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("HTTP format error: invalid format");
  boost::urls::url_view u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else {
    return Error("URL error: URL scheme not supported");
  }
  if (!u.has_authority()) return Error("URL error: No host name in the URL");
  t.host = u.host_address();
  if (t.host.empty()) return Error("URL error: URL contains empty host name");
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0 && u.port() != "0") return Error("URL error: invalid port number");
    t.port = std::to_string(u.port_number());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = std::string(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  t.resource = path;
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The cause text for a failure of the opening handshake or the transport.
Error classify(const error_code& ec) {
  const auto& cat = ec.category();
  if (cat == asio::error::get_ssl_category() || cat == ssl::error::get_stream_category())
    return Error("TLS error: " + ec.message());
  if (cat == websocket::make_error_code(websocket::error::closed).category())
    return Error("WebSocket protocol error: " + ec.message());
  if (ec == http::error::end_of_stream) return Error("IO error: " + ec.message());
  if (cat == http::make_error_code(http::error::bad_version).category())
    return Error("HTTP format error: " + ec.message());
  return Error("IO error: " + ec.message());
}

// Writes the opening request's headers in the order the server sees them:
// Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key.
void decorate(websocket::request_type& req, const std::string& host_header) {
  std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.set(http::field::host, host_header);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

template <class NextLayer>
class BeastStream final : public Stream, public std::enable_shared_from_this<BeastStream<NextLayer>> {
 public:
  template <class... Args>
  explicit BeastStream(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer, false>& ws() { return ws_; }

  void configure(const std::string& host_header) {
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.set_option(
        websocket::stream_base::decorator([host_header](websocket::request_type& req) { decorate(req, host_header); }));
  }

  void async_read(asio::any_io_executor ex, std::function<void(ReadItem)> done) override {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, asio::bind_executor(ex, [self, done = std::move(done)](error_code ec, size_t) {
                     ReadItem item;
                     if (ec == websocket::error::closed) {
                       item.kind = ReadItem::Kind::Close;
                     } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
                                ec == ssl::error::stream_truncated) {
                       item.kind = ReadItem::Kind::End;
                     } else if (ec) {
                       item.kind = ReadItem::Kind::Error;
                       item.data = ec.message();
                     } else {
                       item.kind = self->ws_.got_text() ? ReadItem::Kind::Text : ReadItem::Kind::Binary;
                       item.data = beast::buffers_to_string(self->buffer_.data());
                     }
                     self->buffer_.consume(self->buffer_.size());
                     done(std::move(item));
                   }));
  }

  rt::Task<Result<void>> write_text(std::string text) override {
    auto self = this->shared_from_this();
    ws_.text(true);
    error_code ec;
    size_t n = 0;
    std::tie(ec, n) = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    co_return Result<void>();
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  void close() override {
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream
  websocket::stream<NextLayer, false> ws_;
  beast::flat_buffer buffer_;
};

using PlainStream = BeastStream<Socket>;
using TlsStream = BeastStream<ssl::stream<Socket>>;

// Root certificates, read anew at every connect: SSL_CERT_FILE or SSL_CERT_DIR
// replace the system store when set.
Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& host) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) ctx->load_verify_file(file, ec);
    if (!ec && dir && *dir) ctx->add_verify_path(dir, ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) return Error("TLS error: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  (void)host;
  return ctx;
}

rt::Task<Result<tcp::socket>> open_tcp(const Target& t, asio::any_io_executor ex) {
  tcp::resolver resolver(ex);
  error_code ec;
  tcp::resolver::results_type results;
  std::tie(ec, results) = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("IO error: " + ec.message());
  if (results.empty()) co_return Error("IO error: could not resolve to any address");
  // Each address in turn until one connects.
  for (const auto& entry : results) {
    tcp::socket sock(ex);
    std::tie(ec) = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(sock);
  }
  co_return Error("IO error: " + ec.message());
}

template <class S>
rt::Task<Result<void>> ws_handshake(S& s, const Target& t) {
  websocket::response_type res;
  error_code ec;
  std::tie(ec) = co_await s.ws().async_handshake(res, t.host_header, t.resource, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    std::string status = std::to_string(res.result_int());
    auto reason = http::obsolete_reason(res.result());
    if (reason.empty() || reason == "<unknown-status>") reason = res.reason();
    if (!reason.empty()) status += " " + std::string(reason);
    co_return Error("HTTP error: " + status);
  }
  if (ec) co_return classify(ec);
  co_return Result<void>();
}

}  // namespace

rt::Task<Result<std::shared_ptr<Stream>>> connect(std::string url) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  const Target& t = *target;
  // The socket gets a strand of its own; its users run their operations from
  // one executor at a time.
  auto ex = rt::make_strand();
  auto sock = co_await open_tcp(t, ex);
  if (!sock) co_return std::move(sock).error();

  if (!t.tls) {
    auto s = std::make_shared<PlainStream>(nullptr, std::move(*sock));
    s->configure(t.host_header);
    auto hs = co_await ws_handshake(*s, t);
    if (!hs) co_return std::move(hs).error();
    co_return std::shared_ptr<Stream>(std::move(s));
  }

  auto ctx = make_tls_context(t.host);
  if (!ctx) co_return std::move(ctx).error();
  auto s = std::make_shared<TlsStream>(*ctx, std::move(*sock), **ctx);
  auto& tls = s->ws().next_layer();
  if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
    co_return Error("TLS error: cannot set the server name");
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  error_code hec;
  std::tie(hec) = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Error("TLS error: " + hec.message());
  s->configure(t.host_header);
  auto hs = co_await ws_handshake(*s, t);
  if (!hs) co_return std::move(hs).error();
  co_return std::shared_ptr<Stream>(std::move(s));
}

}  // namespace norbe::transport::ws
