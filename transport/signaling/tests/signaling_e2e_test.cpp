// The signaling client against a real WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/signaling_server/test_pki.hpp"
#include "tools/signaling_server/test_signaling_server.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/signaling.hpp"

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;
using testing::TestSignalingServer;
using testing::WsFrame;

// Polls `f` every 2 ms until it holds or `limit` passes. With the default 5000 ms, that is at most
// about 2500 polls. A condition that becomes true only at the deadline is still caught by the
// final call below.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = rt::Clock::now() + limit;
  while (rt::Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // This last check after the deadline means a late success is reported as true rather than as a
  // timeout.
  return f();
}

// Runs a task on the pool for at most `limit`; nullopt (and the task aborted)
// when it did not finish in time.
template <class T>
std::optional<T> bounded(rt::Task<T> task, std::chrono::milliseconds limit = 5000ms) {
  // The spawned coroutine writes `out` on a pool thread while the test thread reads it, so `mu`
  // guards both sides.
  struct State {
    std::mutex mu;
    std::optional<T> out;
  };
  // Shared ownership keeps the state alive for whichever side ends last, even when the task is
  // aborted while still holding its copy.
  auto st = std::make_shared<State>();
  // The lambda captures nothing and takes the task and state as parameters. Coroutine parameters
  // are stored in the coroutine frame, whereas captures would live in the temporary lambda object
  // and dangle once this statement ends.
  auto h = rt::spawn([](rt::Task<T> t, std::shared_ptr<State> s) -> rt::Task<void> {
    T v = co_await std::move(t);
    std::lock_guard lock(s->mu);
    s->out.emplace(std::move(v));
  }(std::move(task), st));
  // On timeout the task is aborted. The second wait (fixed at 5 s) lets the abort finish, so the
  // task does not keep running after `bounded` returns nullopt.
  if (!eventually([&] { return h.finished(); }, limit)) {
    h.abort();
    eventually([&] { return h.finished(); });
    return std::nullopt;
  }
  // Reached only after the task finished, so `out` already holds the awaited value and moving it
  // out leaves `State` empty.
  std::lock_guard lock(st->mu);
  return std::move(st->out);
}

// Blocks until connect resolves and throws the full error chain on failure, so a broken setup
// fails the calling test with its cause.
SignalingClient connect_ok(const std::string& url) {
  auto r = rt::block_on(SignalingClient::connect(url));
  if (!r.ok()) throw std::runtime_error(r.error().chain());
  return std::move(r).value();
}

// These adapters turn `recv` into a Task that `bounded` can run. They take pointers, so the client
// or subscription must outlive the returned task.
rt::Task<std::optional<ServerMessage>> recv_of(SignalingClient* c) { co_return co_await c->recv(); }
rt::Task<std::optional<ServerMessage>> recv_of(SessionSubscription* s) { co_return co_await s->recv(); }

// Counts captured events on the signaling log target that match both `level` and `message`
// exactly. It returns 0 when none match.
size_t count(const log::Capture& cap, log::Level level, const std::string& message) {
  size_t n = 0;
  for (const auto& e : cap.events("norbe_transport::signaling"))
    if (e.level == level && e.message == message) ++n;
  return n;
}

// Builds a LookupOk with version 1.0 and fingerprint bytes 0 through 31, so a check of byte 31
// expects the value 31.
ServerMessage lookup_ok(uint32_t host, std::string session) {
  CertFingerprint fp;
  for (size_t i = 0; i < 32; ++i) fp.bytes[i] = uint8_t(i);
  return ServerMessage::LookupOk{HostId{host}, fp, ProtocolVersion{1, 0}, SessionId{std::move(session)}};
}

// ---------------------------------------------------------------- connect

TEST(SignalingConnect, FailuresCarryTheClientsCause) {
  // This server declines the WebSocket upgrade with status 404, which the client reports as an
  // HTTP error.
  TestSignalingServer::Options reject;
  reject.handshake = TestSignalingServer::HandshakeMode::Reject;
  reject.reject_status = 404;
  TestSignalingServer rejecting(reject);
  // A port that was free a moment ago: nothing listens there.
  uint16_t closed_port;
  {
    // The temporary server binds a port, and its destructor frees the port at the end of the
    // block, leaving `closed_port` with no listener.
    TestSignalingServer tmp;
    closed_port = tmp.port();
  }
  struct Case {
    std::string url;
    std::string cause;
  };
  // Each case pairs a URL with the exact second message of the error chain. A leading or trailing
  // space fails as an invalid URI character. Userinfo with no host fails as an empty host name.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "URL error: URL scheme not supported"},
      {" ws://127.0.0.1:1/", "HTTP format error: invalid uri character"},
      {"ws://127.0.0.1:1/ ", "HTTP format error: invalid uri character"},
      {"ws:relative/path", "URL error: No host name in the URL"},
      {"ws://", "URL error: URL contains empty host name"},
      {"ws://user@:80/", "URL error: URL contains empty host name"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "IO error: Connection refused"},
      {rejecting.url(), "HTTP error: 404 Not Found"},
  };
  // Every failure must carry exactly two messages: the outer "signaling connect to <url>" and then
  // the cause.
  for (const auto& c : cases) {
    auto r = rt::block_on(SignalingClient::connect(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    ASSERT_EQ(r.error().messages().size(), 2u) << r.error().chain();
    EXPECT_EQ(r.error().message(), "signaling connect to " + c.url);
    EXPECT_EQ(r.error().messages()[1], c.cause) << c.url;
  }
}

TEST(SignalingConnect, OpeningHandshakeSendsExactlyTheListedHeaders) {
  TestSignalingServer server;
  // The userinfo "someone@" and the fragment "#frag" must not reach the server. The target keeps
  // only the path and query, and the Host header keeps host and port.
  std::string url = "ws://someone@127.0.0.1:" + std::to_string(server.port()) + "/sig/v1?x=1#frag";
  auto client = connect_ok(url);
  ASSERT_EQ(server.handshakes().size(), 1u);
  const auto hs = server.handshakes()[0];
  EXPECT_EQ(hs.method, "GET");
  EXPECT_EQ(hs.target, "/sig/v1?x=1");
  // Exactly five headers in a fixed order. Any extra header or reordering fails here.
  ASSERT_EQ(hs.headers.size(), 5u);
  EXPECT_EQ(hs.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(server.port())}));
  EXPECT_EQ(hs.headers[1], (std::pair<std::string, std::string>{"Connection", "Upgrade"}));
  EXPECT_EQ(hs.headers[2], (std::pair<std::string, std::string>{"Upgrade", "websocket"}));
  EXPECT_EQ(hs.headers[3], (std::pair<std::string, std::string>{"Sec-WebSocket-Version", "13"}));
  // The key is random, so only its length is checked: 16 bytes make 6 base64 groups of 4
  // characters, giving 24.
  EXPECT_EQ(hs.headers[4].first, "Sec-WebSocket-Key");
  EXPECT_EQ(hs.headers[4].second.size(), 24u);  // 16 bytes in base64

  // No path at all: "/".
  auto c2 = connect_ok("ws://127.0.0.1:" + std::to_string(server.port()));
  // The server records handshakes on its own thread, so the count is waited for rather than read
  // at once.
  ASSERT_TRUE(server.wait_until([&] { return server.handshakes().size() == 2; }));
  EXPECT_EQ(server.handshakes()[1].target, "/");
}

// A stalled server accepts TCP but never answers the handshake. Connect has no timeout of its own
// here, so only `abort` ends it.
TEST(SignalingConnect, AServerThatNeverAnswersKeepsItWaitingUntilAborted) {
  TestSignalingServer::Options stall;
  stall.handshake = TestSignalingServer::HandshakeMode::Stall;
  TestSignalingServer server(stall);
  auto h = rt::spawn([](std::string url) -> rt::Task<void> {
    auto r = co_await SignalingClient::connect(url);
    (void)r;
  }(server.url()));
  ASSERT_TRUE(server.wait_until([&] { return server.handshakes().size() == 1; }));
  // After 200 ms the connect must still be pending. Aborting it must then finish the task and
  // close the socket the server saw as connection 0.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  EXPECT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_TRUE(server.wait_closed(0));
}

// ---------------------------------------------------------------- TLS

struct EnvVar {
  // Sets an environment variable for the object's lifetime. On destruction it restores the
  // previous value, or unsets the variable if there was none, so later tests see the environment
  // unchanged.
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    // The value is copied at once because a later `setenv` may invalidate the pointer that
    // `getenv` returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

std::string write_temp(const std::string& name, const std::string& text) {
  // The process id in the file name keeps concurrent test processes from writing the same
  // temporary file.
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(path) << text;
  return path.string();
}

// `SSL_CERT_DIR` is set to empty, which the client treats as unset. Only the file named by
// `SSL_CERT_FILE` then supplies roots, so an inherited directory cannot add trust.
TEST(SignalingTls, VerifiesAgainstTheRootsNamedBySslCertFile) {
  auto pki = testing::make_test_pki();
  auto other = testing::make_test_pki("some other CA");
  TestSignalingServer::Options o;
  o.tls_cert_pem = pki.server_cert_pem;
  o.tls_key_pem = pki.server_key_pem;
  TestSignalingServer server(o);
  const std::string trusted = write_temp("norbe-ca", pki.ca_cert_pem);
  const std::string untrusted = write_temp("norbe-other-ca", other.ca_cert_pem);
  EnvVar no_dir("SSL_CERT_DIR", "");
  {
    // With only the other CA trusted, the server's certificate fails verification and the cause
    // must start with "TLS error: ".
    EnvVar roots("SSL_CERT_FILE", untrusted);
    auto r = rt::block_on(SignalingClient::connect(server.url()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "signaling connect to " + server.url());
    // `rfind` with position 0 returns 0 only when the message begins with the prefix.
    EXPECT_EQ(r.error().messages().at(1).rfind("TLS error: ", 0), 0u) << r.error().chain();
  }
  {
    // Read anew at this connect.
    EnvVar roots("SSL_CERT_FILE", trusted);
    // The same server now verifies, because each connect builds a new TLS context from the current
    // variables.
    auto client = connect_ok(server.url());
    // The server answers the next lookup request with exactly these frames.
    server.script("lookup", {WsFrame::message(lookup_ok(7, "s1"))});
    auto r = bounded(client.lookup(HostId{7}));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ((*r)->session.value, "s1");
    // The name in the URL must match the certificate.
    std::string by_ip = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    // An IP-literal URL skips the server name indication but is still checked by host-name
    // verification, which must pass against this test PKI.
    auto ok_ip = rt::block_on(SignalingClient::connect(by_ip));
    EXPECT_TRUE(ok_ip.ok()) << (ok_ip.ok() ? "" : ok_ip.error().chain());
  }
  std::filesystem::remove(trusted);
  std::filesystem::remove(untrusted);
}

// ---------------------------------------------------------------- lookup and ICE servers

TEST(SignalingLookup, AnswersAndRefusals) {
  // One connection serves all three lookups in turn, and the script is replaced before each
  // lookup.
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  struct Case {
    std::vector<WsFrame> replies;
    std::optional<std::string> session;  // success
    std::string error;
  };
  // The first case shows that a LookupOk for host 99 is accepted even though 123456789 was asked.
  // NotFound shows the reply's host id zero-padded to nine digits. An Error reply becomes "lookup
  // rejected: <code> — <text>".
  const Case cases[] = {
      {{WsFrame::message(lookup_ok(99, "s9"))}, "s9", ""},  // another host id is still the answer
      {{WsFrame::message(ServerMessage::NotFound{HostId{42}})}, std::nullopt, "host 000000042 not online"},
      {{WsFrame::message(ServerMessage::Error{ErrorCode::RateLimited, "slow down"})},
       std::nullopt,
       "lookup rejected: RateLimited \u2014 slow down"},
  };
  for (const auto& c : cases) {
    server.script("lookup", c.replies);
    auto r = bounded(client.lookup(HostId{123456789}));
    ASSERT_TRUE(r);
    if (c.session) {
      ASSERT_TRUE(r->ok()) << r->error().chain();
      EXPECT_EQ((*r)->session.value, *c.session);
      // 99 comes from the reply, not from the requested id.
      EXPECT_EQ((*r)->host_id.value, 99u);
      EXPECT_EQ((*r)->version, (ProtocolVersion{1, 0}));
      EXPECT_EQ((*r)->fingerprint.bytes[31], 31);
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().chain(), c.error);
    }
  }
  // Each lookup sends one request, so connection 0 received three identical texts.
  auto sent = server.texts(0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "{\"type\":\"lookup\",\"host_id\":123456789}");
}

TEST(SignalingLookup, SkipsOtherMessagesAndEndsWhenTheConnectionCloses) {
  // The capture is installed before connecting so that logs from the pump and the lookup are
  // recorded.
  log::Capture cap;
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  // An early TurnCreds frame before the LookupOk is skipped by the lookup. It yields one debug
  // event whose "other" field begins with the variant name.
  ServerMessage::TurnCreds early{{"turn:a"}, "u", "p", 60};
  server.script("lookup", {WsFrame::message(early), WsFrame::message(lookup_ok(5, "s5"))});
  auto r = bounded(client.lookup(HostId{5}));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(count(cap, log::Level::Debug, "unexpected message before lookup result"), 1u);
  for (const auto& e : cap.events("norbe_transport::signaling"))
    if (e.message == "unexpected message before lookup result") {
      EXPECT_EQ(e.field("other")->find("TurnCreds"), 0u);
    }

  // The early turn_creds was consumed: the fetch waits for another and times out.
  server.set_turn_creds(std::nullopt);
  auto list = bounded(client.fetch_ice_servers(150ms));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The fallback entry is the default STUN URL with empty user name and credential.
  EXPECT_EQ((*list)[0], (IceServer{{std::string(DEFAULT_STUN_URL)}, "", ""}));
  EXPECT_EQ(count(cap, log::Level::Warn, "TurnCreds request timed out \u2014 using STUN only"), 1u);

  // Clearing first ensures the close frame is the only scripted reply to the next lookup.
  server.clear_script("lookup");
  server.script("lookup", {WsFrame::close()});
  auto closed = bounded(client.lookup(HostId{5}));
  ASSERT_TRUE(closed);
  // A connection that ends during the wait gives a different message from one already dead. The
  // repeated lookup below fails before sending with "signaling connection closed".
  EXPECT_EQ(closed->error().chain(), "signaling closed before lookup result");
  auto again = bounded(client.lookup(HostId{5}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error().chain(), "signaling connection closed");
}

TEST(SignalingIceServers, BuildsTheListFromTheServersAnswer) {
  log::Capture cap;
  TestSignalingServer server;
  auto client = connect_ok(server.url());

  // The result puts the STUN entry first, then one IceServer holding every TURN URL with the given
  // user and secret. The 600 value does not appear in the list.
  server.set_turn_creds(ServerMessage::TurnCreds{{"turn:a:3478", "turns:b:5349?transport=tcp"}, "user", "secret", 600});
  auto two = bounded(client.fetch_ice_servers());
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].urls, std::vector<std::string>{"stun:stun.l.google.com:19302"});
  EXPECT_EQ((*two)[1], (IceServer{{"turn:a:3478", "turns:b:5349?transport=tcp"}, "user", "secret"}));
  bool saw = false;
  for (const auto& e : cap.events("norbe_transport::signaling"))
    if (e.message == "TURN servers configured") {
      saw = true;
      EXPECT_EQ(e.level, log::Level::Info);
      // The "turn_urls" field lists each URL quoted, comma-separated, inside brackets.
      EXPECT_EQ(*e.field("turn_urls"), "[\"turn:a:3478\", \"turns:b:5349?transport=tcp\"]");
    }
  EXPECT_TRUE(saw);
  // The fetch request carries only its type.
  EXPECT_EQ(server.texts(0).back(), "{\"type\":\"turn_creds\"}");

  // URLs with empty user name and credential still make an entry.
  server.set_turn_creds(ServerMessage::TurnCreds{{"turn:c"}, "", "", 0});
  auto empty_creds = bounded(client.fetch_ice_servers());
  ASSERT_TRUE(empty_creds);
  ASSERT_EQ(empty_creds->size(), 2u);
  EXPECT_EQ((*empty_creds)[1], (IceServer{{"turn:c"}, "", ""}));

  // No URLs: STUN only.
  server.set_turn_creds(ServerMessage::TurnCreds{});
  auto none = bounded(client.fetch_ice_servers());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u);
  EXPECT_EQ(count(cap, log::Level::Info, "no TURN servers configured \u2014 using STUN only"), 1u);

  // Another message while waiting is skipped; the wait goes on.
  server.set_turn_creds(std::nullopt);
  // The Error frame is skipped with one debug line. The following TurnCreds then gives two
  // entries.
  server.script("turn_creds", {WsFrame::message(ServerMessage::Error{ErrorCode::Internal, "busy"}),
                               WsFrame::message(ServerMessage::TurnCreds{{"turn:d"}, "u", "c", 1})});
  auto after_skip = bounded(client.fetch_ice_servers());
  ASSERT_TRUE(after_skip);
  EXPECT_EQ(after_skip->size(), 2u);
  EXPECT_EQ(count(cap, log::Level::Debug, "fetch_ice_servers: skipping non-TurnCreds message"), 1u);

  // The connection ends during the wait: at once, not after the timeout.
  server.script("turn_creds", {WsFrame::close()});
  auto start = rt::Clock::now();
  auto ended = bounded(client.fetch_ice_servers(30s));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->size(), 1u);
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(count(cap, log::Level::Info, "no TURN servers configured \u2014 using STUN only"), 2u);

  // The request cannot be queued any more: one entry, nothing logged.
  cap.clear();
  auto dead = bounded(client.fetch_ice_servers(30s));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->size(), 1u);
  EXPECT_EQ(cap.events("norbe_transport::signaling").size(), 0u);
}

// ---------------------------------------------------------------- pump and routing

TEST(SignalingPump, RoutesSessionMessagesToTheirSubscriberAndTheRestToTheGeneralQueue) {
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  auto sub = client.subscribe(SessionId{"s1"});
  // Only Answer, Ice and Bye for exactly "s1" reach the subscription, at indexes 0, 2 and 5. "S1"
  // shows that session ids match case-sensitively. The Offer and the LookupOk carry "s1" but still
  // go to the general queue with the "S1" Answer, at indexes 1, 3 and 4.
  const ServerMessage frames[] = {
      ServerMessage::Answer{SessionId{"s1"}, "v=0"},
      ServerMessage::Answer{SessionId{"S1"}, "v=0"},  // another session
      ServerMessage::Ice{SessionId{"s1"}, "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
      ServerMessage::Offer{SessionId{"s1"}, "v=0"},  // never routed
      lookup_ok(1, "s1"),
      ServerMessage::Bye{SessionId{"s1"}},
  };
  // Every frame is pushed before any read, so both queues must buffer them and keep their arrival
  // order.
  for (const auto& m : frames) server.push(WsFrame::message(m));
  for (size_t i : {0u, 2u, 5u}) {
    auto m = bounded(recv_of(&sub));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, frames[i]);
  }
  for (size_t i : {1u, 3u, 4u}) {
    auto m = bounded(recv_of(&client));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, frames[i]);
  }
  // Sends through the subscription reach the server in order.
  ASSERT_TRUE(sub.send(ClientMessage::Offer{SessionId{"s1"}, "o"}).ok());
  ASSERT_TRUE(sub.send(ClientMessage::Ice{SessionId{"s1"}, "c"}).ok());
  ASSERT_TRUE(server.wait_received(2));
  EXPECT_EQ(server.texts(0), (std::vector<std::string>{"{\"type\":\"offer\",\"session\":\"s1\",\"sdp\":\"o\"}",
                                                       "{\"type\":\"ice\",\"session\":\"s1\",\"candidate\":\"c\"}"}));
}

TEST(SignalingPump, ReplacingAndReleasingSubscriptions) {
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  auto first = client.subscribe(SessionId{"s1"});
  server.push(WsFrame::message(ServerMessage::Answer{SessionId{"s1"}, "one"}));
  auto m1 = bounded(recv_of(&first));
  ASSERT_TRUE(m1 && *m1);

  // The 50 ms pause lets the pump route "two" into the first queue before the route is replaced.
  server.push(WsFrame::message(ServerMessage::Answer{SessionId{"s1"}, "two"}));
  std::this_thread::sleep_for(50ms);
  {
    // Subscribing the same session again replaces its route. The old queue then yields what it
    // already holds and ends with nullopt.
    auto second = client.subscribe(SessionId{"s1"});
    // The first queue yields what it holds, then ends.
    auto held = bounded(recv_of(&first));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(std::get<ServerMessage::Answer>((*held)->value).sdp, "two");
    auto end = bounded(recv_of(&first));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    server.push(WsFrame::message(ServerMessage::Bye{SessionId{"s1"}}));
    auto bye = bounded(recv_of(&second));
    ASSERT_TRUE(bye && *bye);
    EXPECT_TRUE((*bye)->get_if<ServerMessage::Bye>());

    // Releasing the first removes the second one's entry too.
    { auto gone = std::move(first); }
    EXPECT_EQ(client.routes()->size(), 0u);
    auto ended = bounded(recv_of(&second));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
  }
  // Releasing the second (no entry any more) changes nothing; the pump goes on.
  EXPECT_EQ(client.routes()->size(), 0u);
  // With no route for "s1", this Answer goes to the general queue, showing that the pump still
  // runs.
  server.push(WsFrame::message(ServerMessage::Answer{SessionId{"s1"}, "late"}));
  auto late = bounded(recv_of(&client));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(std::get<ServerMessage::Answer>((*late)->value).sdp, "late");
}

TEST(SignalingPump, InvalidTextFramesAreLoggedAndSkippedBinaryFramesIgnored) {
  log::Capture cap;
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  // Bad JSON, an unknown type and trailing garbage each give one warning and are skipped. The
  // binary frame is dropped without any log. Trailing whitespace after valid JSON is accepted, so
  // only the "ok" Bye is delivered.
  server.push(WsFrame::text("not json"));
  server.push(WsFrame::text("{\"type\":\"nope\"}"));
  server.push(WsFrame::text("{\"type\":\"bye\",\"session\":\"s\"} x"));
  server.push(WsFrame::binary(ServerMessage(ServerMessage::Bye{SessionId{"bin"}}).serialize()));
  server.push(WsFrame::text("{\"type\":\"bye\",\"session\":\"ok\"} \n\t"));
  auto m = bounded(recv_of(&client));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, ServerMessage(ServerMessage::Bye{SessionId{"ok"}}));
  std::vector<std::string> errors;
  for (const auto& e : cap.events("norbe_transport::signaling"))
    if (e.message == "invalid server message") {
      EXPECT_EQ(e.level, log::Level::Warn);
      errors.push_back(*e.field("error"));
    }
  ASSERT_EQ(errors.size(), 3u);
  // Warnings come in arrival order, so index 1 is the unknown-type frame.
  EXPECT_NE(errors[1].find("unknown variant `nope`"), std::string::npos) << errors[1];
  // Nothing else arrived: the binary frame was dropped.
  auto none = bounded(recv_of(&client), 100ms);
  EXPECT_FALSE(none);
}

TEST(SignalingPump, PingsAreAnsweredByTheClientAndThePumpGoesOn) {
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  // The client answers the ping with a pong carrying the same payload without any `recv` call. The
  // next message still arrives, showing that the pump continued.
  server.push(WsFrame::ping("p1"));
  ASSERT_TRUE(server.wait_received(1));
  auto r = server.received();
  EXPECT_EQ(r[0].frame.kind, WsFrame::Kind::Pong);
  EXPECT_EQ(r[0].frame.data, "p1");
  server.push(WsFrame::message(lookup_ok(1, "s")));
  auto m = bounded(recv_of(&client));
  ASSERT_TRUE(m && *m);
}

// Close frame, TCP end and an oversize message all end the pump the same way.
TEST(SignalingPump, ConnectionEndsEndThePumpAndEverySessionQueue) {
  struct Case {
    const char* name;
    std::function<void(TestSignalingServer&)> end;
  };
  // (64u << 20) + 1 is one byte over the 64 MiB read limit of the WebSocket layer.
  const Case cases[] = {
      {"close frame", [](TestSignalingServer& s) { s.push(WsFrame::close(1000, "bye")); }},
      {"end of stream", [](TestSignalingServer& s) { s.drop(); }},
      {"oversize message", [](TestSignalingServer& s) { s.push(WsFrame::oversize((64u << 20) + 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    TestSignalingServer server;
    auto client = connect_ok(server.url());
    auto sub = client.subscribe(SessionId{"s1"});
    // The three messages and the 50 ms pause let the pump queue them all before the connection
    // ends.
    server.push(WsFrame::message(ServerMessage::Answer{SessionId{"s1"}, "a"}));
    server.push(WsFrame::message(lookup_ok(1, "x")));
    server.push(WsFrame::message(ServerMessage::NotFound{HostId{2}}));
    std::this_thread::sleep_for(50ms);
    c.end(server);
    // Queued messages first, in order, then none, at every later call.
    auto a = bounded(recv_of(&client), 10000ms);
    ASSERT_TRUE(a && *a);
    EXPECT_TRUE((*a)->get_if<ServerMessage::LookupOk>());
    auto b = bounded(recv_of(&client));
    ASSERT_TRUE(b && *b);
    EXPECT_TRUE((*b)->get_if<ServerMessage::NotFound>());
    // Two calls show that, once drained, the general queue keeps returning nullopt.
    for (int i = 0; i < 2; ++i) {
      auto end = bounded(recv_of(&client), 10000ms);
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end);
    }
    auto routed = bounded(recv_of(&sub));
    ASSERT_TRUE(routed && *routed);
    auto sub_end = bounded(recv_of(&sub));
    ASSERT_TRUE(sub_end);
    EXPECT_FALSE(*sub_end);
    // Whatever ended the connection, the pump empties the route table on exit and logs one
    // field-less debug line.
    EXPECT_EQ(client.routes()->size(), 0u);
    EXPECT_EQ(count(cap, log::Level::Debug, "signaling pump exited"), 1u);
    for (const auto& e : cap.events("norbe_transport::signaling"))
      if (e.message == "signaling pump exited") {
        EXPECT_TRUE(e.fields.empty());
      }
    // Every send fails at once.
    auto s1 = client.send(ClientMessage::TurnCreds{});
    ASSERT_FALSE(s1.ok());
    EXPECT_EQ(s1.error().chain(), "signaling connection closed");
    EXPECT_EQ(sub.send(ClientMessage::Ice{SessionId{"s1"}, "c"}).error().chain(), "signaling connection closed");
    // A subscription made afterwards stands in a dead table.
    auto late = client.subscribe(SessionId{"s2"});
    EXPECT_EQ(late.send(ClientMessage::TurnCreds{}).error().chain(), "signaling connection closed");
  }
}

// After an oversize message the client closes and waits for the server to end
// the connection; a server that then says nothing at all, over ws or wss, can
// not keep the connection (nor a lookup waiting on it) beyond a few seconds.
TEST(SignalingPump, ASilentServerCannotHoldAFailedConnectionOpen) {
  // The same roots and environment serve both passes. The plain pass ignores them.
  auto pki = testing::make_test_pki();
  const std::string roots = write_temp("norbe-ca", pki.ca_cert_pem);
  EnvVar file("SSL_CERT_FILE", roots);
  EnvVar no_dir("SSL_CERT_DIR", "");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestSignalingServer::Options o;
    if (tls) {
      o.tls_cert_pem = pki.server_cert_pem;
      o.tls_key_pem = pki.server_key_pem;
    }
    TestSignalingServer server(o);
    auto client = connect_ok(server.url());
    auto sub = client.subscribe(SessionId{"s1"});
    // 64 MiB + 1 in frames of 16 MiB: the limit is crossed by the last, small frame.
    server.script("lookup", {WsFrame::oversize((64u << 20) + 1, 16u << 20), WsFrame::silence()});
    auto r = bounded(client.lookup(HostId{1}), 30000ms);
    ASSERT_TRUE(r) << "the lookup still waits on the failed connection";
    // The lookup must end once the failed connection is closed, not wait on it indefinitely.
    EXPECT_EQ(r->error().chain(), "signaling closed before lookup result");
    auto sub_end = bounded(recv_of(&sub));
    ASSERT_TRUE(sub_end);
    EXPECT_FALSE(*sub_end);
    // The server must see connection 0 closed within 5 s after the lookup ended.
    EXPECT_TRUE(server.wait_closed(0, 5000ms)) << "the client kept its socket";
  }
  std::filesystem::remove(roots);
}

// The server stays silent here: an answer would find the general queue
// without a reader and end the pump early.
TestSignalingServer::Options silent() {
  TestSignalingServer::Options o;
  // With relaying off, the server does not answer client messages, so nothing lands in a general
  // queue that has no reader.
  o.relay = false;
  return o;
}

TEST(SignalingPump, QueuedMessagesAreStillSentWhenEverySenderIsReleased) {
  log::Capture cap;
  TestSignalingServer server(silent());
  {
    auto client = connect_ok(server.url());
    // All 50 sends are queued before the client is destroyed at the end of the block. Every one
    // must still reach the server in order, and the last is host 49.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send(ClientMessage::Lookup{HostId{uint32_t(i)}}).ok());
  }
  ASSERT_TRUE(server.wait_closed(0));
  auto texts = server.texts(0);
  ASSERT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts[49], "{\"type\":\"lookup\",\"host_id\":49}");
  // The pump exits on its own thread after the queue drains, so its log line is polled for.
  EXPECT_TRUE(eventually([&] { return count(cap, log::Level::Debug, "signaling pump exited") == 1; }));
  // No close frame from the client: the server saw only the 50 texts.
  EXPECT_EQ(server.received().size(), 50u);
}

TEST(SignalingPump, AReleasedClientLeavesThePumpToItsSubscription) {
  TestSignalingServer server(silent());
  // The optional lets the client be destroyed while its subscription lives on.
  std::optional<SignalingClient> client(connect_ok(server.url()));
  auto sub = client->subscribe(SessionId{"s1"});
  client.reset();
  // The subscription keeps the connection open and can still send.
  ASSERT_TRUE(sub.send(ClientMessage::Ice{SessionId{"s1"}, "c1"}).ok());
  ASSERT_TRUE(server.wait_received(1));
  // The connection stays open while the subscription still holds it.
  EXPECT_TRUE(server.is_open(0));
  // A routed answer is still delivered...
  server.push(WsFrame::message(ServerMessage::Answer{SessionId{"s1"}, "a"}));
  auto a = bounded(recv_of(&sub));
  ASSERT_TRUE(a && *a);
  // ...the next unrouted message finds no reader: the pump exits.
  server.push(WsFrame::message(ServerMessage::NotFound{HostId{1}}));
  ASSERT_TRUE(server.wait_closed(0));
  auto end = bounded(recv_of(&sub));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(sub.send(ClientMessage::Ice{SessionId{"s1"}, "c2"}).error().chain(), "signaling connection closed");
}

TEST(SignalingPump, ReleasingTheLastSubscriptionEndsTheConnection) {
  TestSignalingServer server;
  std::optional<SignalingClient> client(connect_ok(server.url()));
  std::optional<SessionSubscription> sub(client->subscribe(SessionId{"s1"}));
  client.reset();
  // The 50 ms pause shows that releasing the client alone does not close the connection. Releasing
  // the last subscription then does.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.is_open(0));
  sub.reset();
  EXPECT_TRUE(server.wait_closed(0));
}

// A session queue whose reader is gone costs only that message.
TEST(SignalingPump, ASessionQueueWithoutReaderDropsOnlyItsMessage) {
  TestSignalingServer server;
  auto client = connect_ok(server.url());
  // An entry whose receiving end is gone.
  {
    // `rx` is destroyed at the end of this block, leaving the route with a sender whose receiver
    // is gone.
    auto [tx, rx] = rt::unbounded<ServerMessage>();
    client.routes()->insert("dead", std::move(tx));
  }
  // Routing to the dead entry drops only this Answer. The LookupOk after it still reaches the
  // general queue, and the connection stays open.
  server.push(WsFrame::message(ServerMessage::Answer{SessionId{"dead"}, "x"}));
  server.push(WsFrame::message(lookup_ok(3, "s3")));
  auto m = bounded(recv_of(&client));
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->get_if<ServerMessage::LookupOk>());
  EXPECT_TRUE(server.is_open(0));
}

// The relay mode as the session tests will use it: a host registers, the
// viewer looks it up and session messages go both ways.
TEST(TestServerRelay, RelaysBetweenViewerAndHost) {
  TestSignalingServer server;
  auto host = connect_ok(server.url());
  CertFingerprint fp;
  // Only byte 0 is set, so the lookup must return exactly the registered fingerprint and version
  // 1.2.
  fp.bytes[0] = 0xab;
  // Registration is a four-step exchange: Register, RegisterChallenge, RegisterAnswer, then
  // Registered, all read from the host's general queue.
  ASSERT_TRUE(host.send(ClientMessage::Register{HostId{123456789}, fp, {}, ProtocolVersion{1, 2}}).ok());
  auto challenge = bounded(recv_of(&host));
  ASSERT_TRUE(challenge && *challenge && (*challenge)->get_if<ServerMessage::RegisterChallenge>());
  ASSERT_TRUE(host.send(ClientMessage::RegisterAnswer{"sig"}).ok());
  auto registered = bounded(recv_of(&host));
  ASSERT_TRUE(registered && *registered && (*registered)->get_if<ServerMessage::Registered>());

  auto viewer = connect_ok(server.url());
  // Host 1 is not registered, so the relay answers NotFound.
  auto missing = bounded(viewer.lookup(HostId{1}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error().chain(), "host 000000001 not online");
  auto found = bounded(viewer.lookup(HostId{123456789}));
  ASSERT_TRUE(found && found->ok());
  EXPECT_EQ((*found)->fingerprint, fp);
  EXPECT_EQ((*found)->version, (ProtocolVersion{1, 2}));
  auto ice = bounded(viewer.fetch_ice_servers());
  ASSERT_TRUE(ice);
  // The relay's TurnCreds answer yields only the STUN entry here.
  EXPECT_EQ(ice->size(), 1u);

  const SessionId session = (*found)->session;
  // The viewer subscribes before sending its offer, so the host's replies for this session are
  // routed to `sub`. The host has no subscription, so the offer reaches its general queue.
  auto sub = viewer.subscribe(session);
  ASSERT_TRUE(sub.send(ClientMessage::Offer{session, "offer-sdp"}).ok());
  auto offer = bounded(recv_of(&host));
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(**offer, ServerMessage(ServerMessage::Offer{session, "offer-sdp"}));
  ASSERT_TRUE(host.send(ClientMessage::Answer{session, "answer-sdp"}).ok());
  ASSERT_TRUE(host.send(ClientMessage::Ice{session, "cand"}).ok());
  ASSERT_TRUE(host.send(ClientMessage::Bye{session}).ok());
  // The host's Answer, Ice and Bye must reach the viewer's subscription in the order they were
  // sent.
  for (const ServerMessage& want :
       {ServerMessage(ServerMessage::Answer{session, "answer-sdp"}), ServerMessage(ServerMessage::Ice{session, "cand"}),
        ServerMessage(ServerMessage::Bye{session})}) {
    auto got = bounded(recv_of(&sub));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, want);
  }
}

}  // namespace
}  // namespace norbe::transport
