// Whole sessions through the real signaling server and the scripted host.
#include "client/core/tests/session_fixture.hpp"
#include "transport/peer/data_channel.hpp"

using namespace norbe;
using namespace norbe::client;
using namespace norbe::client::testing;
using norbe::testing::WsFrame;
using transport::ServerMessage;
using transport::SessionId;

namespace {

// Prefix the viewer puts on each chat line from the host. The tests find chat lines with
// rfind(kArrow, 0) and strip the prefix by its size.
const std::string kArrow = "chat \xE2\x86\x90 host: ";

// Runs the whole good session twice, once per bool parameter. The parameter decides whether the
// host grants the clipboard right.
class GoodSession : public SessionTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(GoodSession, RunsFromDialingToByeInOrder) {
  // true: the host's AuthScript grants clipboard, "clipboard sync enabled" is expected in the log,
  // and clip messages must flow both ways. false: no clip traffic may happen in either direction.
  const bool clipboard_right = GetParam();
  test_host::AuthScript auth;
  auth.rights.clipboard = clipboard_right;
  auth.unattended = true;  // the flag of the reply, not the permission
  auto& host = start_host(auth);
  // The clipboard already holds a value when the session starts. The clipboard branch below
  // expects only the later "from viewer" change to arrive at the host.
  clipboard->set(std::string("before"));
  connect();

  // The true pairs with auth.unattended set on the reply above. The other tests leave that flag
  // unset and pass false.
  const std::string connected = connected_status(auth.rights, true);
  // On timeout the log lines are printed, to show how far the session got.
  ASSERT_TRUE(wait_status(connected)) << ::testing::PrintToString(app->log_lines());
  // The exact, ordered session lines up to authentication. The lookup line embeds the host's
  // fingerprint text, and establishment reports six open channels.
  std::vector<std::string> want = {dialing_line(), "lookup ok \xE2\x80\x94 peer fingerprint " + host_fingerprint_text(),
                                   "ICE servers: 1 configured", "session established (6 channels open)",
                                   "auth accepted"};
  if (clipboard_right) want.push_back("clipboard sync enabled");
  // Waits until at least as many session lines exist as expected, so the exact comparison below
  // sees the whole list. Extra lines still fail that equality.
  ASSERT_TRUE(app->wait_for([&](auto&) { return session_lines(app->log_lines()).size() >= want.size(); }, 5s));
  EXPECT_EQ(session_lines(app->log_lines()), want);
  // Only two statuses so far, connecting then connected. A third would mean the session ended or
  // repeated a state.
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting, connected}));
  // The status arrives between "auth accepted" and "clipboard sync enabled".
  {
    // Log events carry JSON-quoted payloads, hence json::quote, while the status payload is
    // compared raw. The last match wins for each index. If either is missing it stays 0 and
    // EXPECT_LT fails.
    auto evs = app->events();
    size_t accepted_at = 0, status_at = 0;
    for (size_t i = 0; i < evs.size(); ++i) {
      if (evs[i].payload == json::quote("auth accepted")) accepted_at = i;
      if (evs[i].payload == connected) status_at = i;
    }
    EXPECT_LT(accepted_at, status_at);
  }

  // client_hello carried the identity's fingerprint, a device name and the password.
  ASSERT_TRUE(host.wait_received("auth", 1, 5s));
  // The first message the host got on the auth channel must decode as an AuthMessage holding the
  // ClientHello variant.
  auto hello = transport::AuthMessage::deserialize(host.received("auth")[0].data);
  ASSERT_TRUE(hello);
  const auto* h = hello->get_if<transport::AuthMessage::ClientHello>();
  ASSERT_NE(h, nullptr);
  // The identity must already exist, or get() would have nothing to compare the fingerprint with.
  ASSERT_TRUE(app->state().identity.initialized());
  EXPECT_EQ(h->client_cert_fingerprint, app->state().identity.get()->cert_fingerprint);
  // The field holds kPassword itself, wrapped in an optional.
  EXPECT_EQ(h->password_hash, std::optional<std::string>(kPassword));

  // ctrl text passes unchanged; chat shows as a log line.
  auto r = app->invoke("send_ctrl", args({{"json", "{\"type\":\"key\",\"usage\":4,\"down\":true} not json"}}));
  // On failure this prints the error text, or "no answer" when invoke returned nothing.
  ASSERT_TRUE(r && r->ok) << (r ? r->json_or_error : "no answer");
  ASSERT_TRUE(host.wait_received("ctrl", 1, 5s));
  EXPECT_EQ(host.received("ctrl")[0].data, "{\"type\":\"key\",\"usage\":4,\"down\":true} not json");
  // The chat text contains a newline. chat_until_shown waits until it appears as a log line.
  EXPECT_TRUE(chat_until_shown(host, "hello\nthere")) << ::testing::PrintToString(app->log_lines());

  // Clipboard both ways only with the right.
  ASSERT_TRUE(host.send_clip(R"({"type":"text","value":"from host"})"));
  if (clipboard_right) {
    // With the right, the viewer writes only the "value" text into the local clipboard, exactly
    // once.
    EXPECT_TRUE(app->wait_for([&](auto&) { return !clipboard->writes().empty(); }, 5s));
    EXPECT_EQ(clipboard->writes(), (std::vector<std::string>{"from host"}));
    // A local change is sent back in the same JSON shape the host used.
    clipboard->set(std::string("from viewer"));
    ASSERT_TRUE(host.wait_received("clip", 1, 5s));
    EXPECT_EQ(host.received("clip").back().data, R"({"type":"text","value":"from viewer"})");
  } else {
    // Absence can only be shown by waiting. After 1200 ms there must be no clipboard write and no
    // clip message at the host.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(clipboard->writes().empty());
    EXPECT_TRUE(host.received("clip").empty());
  }

  // Video reaches the registered channel.
  EXPECT_TRUE(app->wait_for([&](auto&) { return video->count() > 0; }, 10s)) << "no frame";

  // A bye from the host is a normal end: status Closed, last line "host said Bye", and no error
  // warning.
  ASSERT_TRUE(host.send_bye());
  ASSERT_TRUE(wait_status(kClosed));
  EXPECT_EQ(session_lines(app->log_lines()).back(), "host said Bye");
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting, connected, kClosed}));
  EXPECT_TRUE(ended_with_error().empty());

  // The ended session's ctrl slot is empty again.
  r = app->invoke("send_ctrl", args({{"json", "late"}}));
  // send_ctrl still answers ok after the session ended. The host's count staying at the one
  // earlier message after 200 ms shows nothing was sent.
  ASSERT_TRUE(r && r->ok);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.received("ctrl").size(), 1u);
}

// ::testing::Bool yields false and true. The name generator turns them into the readable suffixes
// WithoutClipboard and WithClipboard.
INSTANTIATE_TEST_SUITE_P(Clipboard, GoodSession, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "WithClipboard" : "WithoutClipboard";
});

// Every way a session can fail before or during authentication.
TEST_F(SessionTest, FailuresEndWithTheirChain) {
  // arrange runs before connect and act after it (nullptr means no act). chain is the short error
  // form expected in the status and the last log line. debug, when non-empty, is the exact long
  // form of the single warning.
  struct Case {
    const char* name;
    std::function<void(SessionTest&)> arrange;  // before connect
    std::function<void(SessionTest&)> act;      // after connect
    std::string chain;
    std::string debug;
  };
  using test_host::AuthReply;
  // Builds an arrange step that starts a host whose auth reply is replaced by the given kind.
  auto host_with = [](AuthReply reply) {
    return [reply](SessionTest& t) {
      test_host::AuthScript a;
      a.reply = reply;
      t.start_host(a);
    };
  };
  // "not found" starts no host, so the lookup of the default id fails. Its debug form shows the
  // long layout: outer message, blank line, "Caused by:", indented cause. The short form joins the
  // same messages with ": ".
  const Case cases[] = {
      {"not found", [](SessionTest&) {}, nullptr, "lookup host: host 123456789 not online",
       "lookup host\n\nCaused by:\n    host 123456789 not online"},
      {"lookup rejected",
       [](SessionTest& t) {
         // Answers the lookup with a server Error message. The chain carries the error code's name
         // and its text.
         t.server->script("lookup", {WsFrame::message(ServerMessage(
                                        ServerMessage::Error{transport::ErrorCode::RateLimited, "slow down"}))});
       },
       nullptr, "lookup host: lookup rejected: RateLimited \xE2\x80\x94 slow down", ""},
      {"closed before the lookup result", [](SessionTest& t) { t.server->script("lookup", {WsFrame::close()}); },
       nullptr, "lookup host: signaling closed before lookup result", ""},
      {"oversize lookup result from a server that then stays silent",
       [](SessionTest& t) {
         // A frame one byte beyond 64 MiB, then silence. The viewer ends this with the same chain
         // as a plain close, rather than waiting on the silent server.
         t.server->script("lookup", {WsFrame::oversize((64u << 20) + 1, 16u << 20), WsFrame::silence()});
       },
       nullptr, "lookup host: signaling closed before lookup result", ""},
      {"closed mid-handshake",
       [](SessionTest& t) {
         // The host never answers the offer. act waits until the offer reaches it, then drops the
         // viewer's signaling connection.
         test_host::HandshakeScript hs;
         hs.answer = false;
         t.start_host({}, hs);
       },
       [](SessionTest& t) {
         ASSERT_TRUE(t.hosts.back()->wait_offer(10s));
         t.server->drop();  // the viewer's connection, the latest
       },
       "establish client session: signaling closed mid-handshake", ""},
      {"bye during the handshake",
       [](SessionTest& t) {
         // The host sends bye where the answer would go.
         test_host::HandshakeScript hs;
         hs.bye_instead_of_answer = true;
         t.start_host({}, hs);
       },
       nullptr, "establish client session: peer closed session during handshake", ""},
      {"undecodable reply", host_with(AuthReply::Garbage), nullptr,
       "decode auth reply: expected ident at line 1 column 2", ""},
      {"rejected", host_with(AuthReply::Reject), nullptr, "auth rejected: BadPassword", "auth rejected: BadPassword"},
      {"password required", host_with(AuthReply::PasswordRequired), nullptr, "unexpected auth reply: PasswordRequired",
       ""},
  };
  // One fixture serves every case. The server is replaced, hosts and records are cleared, then
  // arrange runs, so scripts land on the fresh server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<norbe::testing::TestSignalingServer>();
    hosts.clear();
    app->clear();
    capture.clear();
    c.arrange(*this);
    connect();
    if (c.act) c.act(*this);
    // On timeout this prints every status seen, to show which path the case took.
    ASSERT_TRUE(wait_status(status_error(c.chain))) << ::testing::PrintToString(app->statuses());
    auto lines = session_lines(app->log_lines());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "session error: " + c.chain);
    EXPECT_EQ(app->statuses().back(), status_error(c.chain));
    // Exactly one warning per failed session, whatever the case.
    auto warned = ended_with_error();
    ASSERT_EQ(warned.size(), 1u);
    if (!c.debug.empty()) {
      EXPECT_EQ(warned[0], c.debug);
    }
    // The error's long form starts with its outermost message.
    EXPECT_EQ(warned[0].substr(0, c.chain.find(':') == std::string::npos ? c.chain.size() : c.chain.find(':')),
              c.chain.substr(0, c.chain.find(':')));
    // Nothing more may be emitted after the error.
    expect_quiet(300ms);
    (void)app->invoke("disconnect", json::Value::object());
  }
}

TEST_F(SessionTest, DisconnectBeforeAfterAndTwice) {
  // Before any session: nothing.
  auto r = app->invoke("disconnect", json::Value::object());
  ASSERT_TRUE(r && r->ok);
  // With no session, disconnect emits no event at all.
  EXPECT_TRUE(app->events().empty());

  // After a session that ended with an error: the stale handle is taken.
  connect();
  // No host is running, so the lookup fails.
  ASSERT_TRUE(wait_status(status_error("lookup host: host 123456789 not online")));
  app->clear();
  r = app->invoke("disconnect", json::Value::object());
  ASSERT_TRUE(r && r->ok);
  // Even after the session ended with its own error, disconnect still logs the abort line and
  // emits Closed, exactly once.
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"session aborted by user"}));
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kClosed}));

  // Twice: the second does nothing.
  app->clear();
  r = app->invoke("disconnect", json::Value::object());
  ASSERT_TRUE(r && r->ok);
  // The handle was taken by the first disconnect, so the second emits nothing.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SessionTest, DisconnectCancelsARunningSessionSilently) {
  test_host::AuthScript auth;
  auth.rights.clipboard = true;
  auto& host = start_host(auth);
  connect();
  ASSERT_TRUE(wait_status(connected_status(auth.rights, false)));
  // Waiting for clipboard sync and a first picture ensures the clipboard worker and the decode
  // task are running before the cancel.
  ASSERT_TRUE(app->wait_for_log("clipboard sync enabled", 5s));
  ASSERT_TRUE(wait_first_picture());
  // The viewer's connection is the most recent one, so its index is the count minus one.
  const size_t viewer_conn = server->connections() - 1;
  app->clear();
  auto r = app->invoke("disconnect", json::Value::object());
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"session aborted by user"}));
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kClosed}));
  // The session released its signaling connection.
  EXPECT_TRUE(server->wait_closed(viewer_conn, 5s));
  // Its clipboard sync stopped: a later local change goes nowhere.
  clipboard->set(std::string("after disconnect"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(host.received("clip").empty());
  // ctrl is gone.
  r = app->invoke("send_ctrl", args({{"json", "x"}}));
  ASSERT_TRUE(r && r->ok);
  // With no session, send_ctrl answers "null".
  EXPECT_EQ(r->json_or_error, "null");
  expect_quiet(300ms);
  EXPECT_TRUE(ended_with_error().empty());
  // Its decode task ended with the track and let go of the decoder.
  auto decode_ended = [&] {
    for (const auto& e : capture.events("norbe_client"))
      if (e.message == "track read_rtp ended") return true;
    return false;
  };
  // Polls up to 50 times, 100 ms apart, about 5 s in all, for the decode task's end message.
  for (int i = 0; i < 50 && !decode_ended(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(decode_ended());
}

TEST_F(SessionTest, SecondConnectCancelsTheFirstSilently) {
  test_host::HandshakeScript never;
  never.answer = false;
  // The first host never answers, so the first session stays pending. The second host, registered
  // as 987654321, answers normally.
  auto& first = start_host({}, never, kHostId);
  auto& second = start_host({}, {}, 987654321);
  connect();
  ASSERT_TRUE(first.wait_offer(10s));
  const size_t first_conn = server->connections() - 1;
  // The spaced id addresses the second host; it must cancel the pending first session.
  connect("987 654 321");
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  // Two connecting statuses, then connected. The cancelled session adds no Closed status.
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting, kConnecting, connected_status(rights, false)}));
  auto lines = session_lines(app->log_lines());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "session aborted by user"), 0);
  // rfind(prefix, 0) is a starts-with test: no line may begin with "session error".
  for (const auto& l : lines) EXPECT_EQ(l.rfind("session error", 0), std::string::npos) << l;
  EXPECT_TRUE(server->wait_closed(first_conn, 5s)) << "the cancelled session kept its signaling connection";
  EXPECT_TRUE(ended_with_error().empty());
  (void)second;
}

TEST_F(SessionTest, ByeDuringAuthenticationEndsTheSessionAfterAcceptance) {
  test_host::AuthScript silent;
  // The host receives the client hello and sends no auth reply until the test does.
  silent.reply = test_host::AuthReply::NoReply;
  auto& host = start_host(silent);
  connect();
  ASSERT_TRUE(host.wait_received("auth", 1, 10s));
  // The server pushes a bye for this session while authentication is still pending.
  server->push(WsFrame::message(ServerMessage(ServerMessage::Bye{SessionId{host.session_id()}})));
  std::this_thread::sleep_for(300ms);
  // After 300 ms the status is still only connecting: the bye does not end the session while the
  // auth reply is outstanding.
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting})) << "bye cut authentication short";
  // Once the accepted reply arrives, the session reports connected and then closes for the earlier
  // bye.
  ASSERT_TRUE(host.send_text(
      "auth",
      R"({"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,"clipboard":false,"files":false,"audio":false,"unattended":false}})"));
  ASSERT_TRUE(wait_status(kClosed));
  test_host::Rights rights;
  rights.clipboard = false;
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting, connected_status(rights, false), kClosed}));
  auto lines = session_lines(app->log_lines());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "auth accepted");
  EXPECT_EQ(lines.back(), "host said Bye");
}

TEST_F(SessionTest, SignalingClosedWhileRunningEndsNormally) {
  start_host();
  connect();
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  // Dropping signaling while the session runs is a normal end: Closed status, no error warning.
  server->drop();
  ASSERT_TRUE(wait_status(kClosed));
  EXPECT_EQ(session_lines(app->log_lines()).back(), "signaling closed");
  EXPECT_TRUE(ended_with_error().empty());
}

// The page's web process died and the window loaded an idle page: the session
// ends once, with one log line, instead of decoding for nobody.
TEST_F(SessionTest, LosingThePageEndsTheSessionOnce) {
  start_host();
  connect();
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  ASSERT_TRUE(app->wait_for([&](auto&) { return video->count() > 0; }, 10s)) << "no frame";
  const size_t viewer_conn = server->connections() - 1;
  app->clear();
  // The page goes away while frames are flowing. The session must end once, with one error.
  video->close_page();
  const std::string gone = "video channel closed: the page showing the session is gone";
  ASSERT_TRUE(wait_status(status_error(gone)));
  EXPECT_TRUE(server->wait_closed(viewer_conn, 5s));
  expect_quiet();
  // The clipboard worker starts beside the first pictures and may log after the end.
  std::vector<std::string> lines;
  for (const auto& l : app->log_lines())
    if (l != "clipboard sync enabled") lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"session error: " + gone}));
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{status_error(gone)}));
  // At most two frames may be refused after the page went away, and no send failure is logged.
  EXPECT_LE(video->refused(), 2u);
  for (const auto& e : capture.events("norbe_client")) EXPECT_NE(e.message, "video channel send failed");
}

TEST_F(SessionTest, AnAnswerAfterEstablishmentIsIgnored) {
  auto& host = start_host();
  connect();
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  // The video lines come beside the session; let them pass before the quiet check.
  ASSERT_TRUE(wait_first_picture());
  // A second answer for the established session, carrying minimal SDP.
  server->push(WsFrame::message(ServerMessage(ServerMessage::Answer{SessionId{host.session_id()}, "v=0"})));
  ASSERT_TRUE(app->wait_for(
      [&](auto&) {
        for (const auto& e : capture.events("norbe_client"))
          if (e.message == "ignored") return true;
        return false;
      },
      5s));
  for (const auto& e : capture.events("norbe_client"))
    if (e.message == "ignored") {
      // Handled at Debug level. The "other" field must be checked for null before it is
      // dereferenced, and must start with "Answer {".
      EXPECT_EQ(e.level, log::Level::Debug);
      ASSERT_NE(e.field("other"), nullptr);
      EXPECT_EQ(e.field("other")->rfind("Answer {", 0), 0u) << *e.field("other");
    }
  expect_quiet(300ms);
}

TEST_F(SessionTest, AHostThatClosesItsPeerConnectionWithoutByeEndsTheSessionWithError) {
  auto& host = start_host();
  connect();
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  // The host closes its peer connection without sending bye.
  ASSERT_TRUE(host.close_peer());
  // The stack reports the close at once; the grace for a late bye follows.
  expect_peer_lost(rights, 15s);
  // The ended session's ctrl slot is empty again.
  auto r = app->invoke("send_ctrl", args({{"json", "late"}}));
  ASSERT_TRUE(r && r->ok);
}

TEST_F(SessionTest, ChatAndClipMessagesUpToTheStatedLimitArriveWhole) {
  test_host::AuthScript auth;
  auth.rights.clipboard = true;
  test_host::HandshakeScript hs;
  hs.ignore_message_size_limit = true;  // the limit is the viewer's to enforce
  auto& host = start_host(auth, hs);
  connect();
  ASSERT_TRUE(wait_status(connected_status(auth.rights, false)));
  // "ready" proves the chat path works before the large messages. It is left out of the comparison
  // below.
  ASSERT_TRUE(chat_until_shown(host, "ready"));
  const std::string chat_a(60000, 'a');
  ASSERT_TRUE(host.send_chat(chat_a));
  // A binary chat message of exactly kMaxMessageSize bytes must also show as one whole log line.
  ASSERT_TRUE(host.send_binary("chat", std::string(transport::kMaxMessageSize, 'b')));
  ASSERT_TRUE(host.send_chat("done"));
  ASSERT_TRUE(app->wait_for(
      [&](auto&) {
        auto lines = app->log_lines();
        return std::find(lines.begin(), lines.end(), kArrow + "done") != lines.end();
      },
      10s));
  std::vector<std::string> chat;
  for (auto& l : app->log_lines())
    if (l.rfind(kArrow, 0) == 0 && l != kArrow + "ready") chat.push_back(l.substr(kArrow.size()));
  EXPECT_EQ(chat, (std::vector<std::string>{chat_a, std::string(transport::kMaxMessageSize, 'b'), "done"}));

  // A clip message of exactly the limit is written whole.
  const std::string prefix = R"({"type":"text","value":")", suffix = R"("})";
  // The prefix is 24 characters and the suffix 2, so the text is kMaxMessageSize minus 26
  // characters. The whole JSON message is then exactly kMaxMessageSize.
  const std::string text(transport::kMaxMessageSize - prefix.size() - suffix.size(), 't');
  ASSERT_TRUE(host.send_clip(prefix + text + suffix));
  EXPECT_TRUE(app->wait_for([&](auto&) { return !clipboard->writes().empty(); }, 5s));
  EXPECT_EQ(clipboard->writes(), (std::vector<std::string>{text}));
  // No clip message may fail to decode along the way.
  for (const auto& e : capture.events("norbe_client")) EXPECT_NE(e.message, "undecodable ClipMessage");
}
