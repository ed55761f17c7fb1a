// The peer session against a real webrtcbin host; the signaling hop is an
// in-process link, so each handshake row can be driven exactly.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <regex>

#include "transport/peer/tests/direct_link.hpp"
#include "transport/peer/tests/fixture.hpp"

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;
using testing::DirectSubscription;

// Smallest type that establish's template accepts: it copies only urls, username and credential.
// The tests pass an empty vector, so the stack gets no ICE server.
struct NoIce {
  std::vector<std::string> urls;
  std::string username, credential;
};

// Auth inbox messages are byte vectors; copying them into a string lets them compare with the
// expected JSON text.
std::string text_of(const AuthBytes& b) { return std::string(b.begin(), b.end()); }

// Each test gets a freshly started host. The host starts after the base SetUp and stops before the
// base TearDown.
class DirectSession : public testing::NoCriticals {
 protected:
  void SetUp() override {
    NoCriticals::SetUp();
    ASSERT_TRUE(host_.start({}).ok());
  }
  void TearDown() override {
    host_.stop();
    NoCriticals::TearDown();
  }
  // Runs establish to the end on the calling thread with no ICE servers. establish has no time
  // limit, so a test whose host never answers must end the queue or abort from elsewhere.
  Result<PeerSession> establish(DirectSubscription& sub) {
    return rt::block_on([&]() -> rt::Task<Result<PeerSession>> {
      co_return co_await PeerSession::establish(std::vector<NoIce>{}, sub);
    }());
  }
  // Waits for a condition polled on this thread; bounded.
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds t = 5s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // After the deadline the condition is checked once more, so one that turns true during the
    // last 10 ms sleep still counts.
    return f();
  }
  test_host::TestHost host_;
};

// A full handshake against the host. It checks channel state on both sides, the order of the
// viewer's frames, and that the track delivers consecutive RTP packets.
TEST_F(DirectSession, EstablishesWithSixOpenChannelsAndVideo) {
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  PeerSession& s = result.value();
  EXPECT_EQ(s.session, sub.session);
  EXPECT_FALSE(s.local_track);
  // Each channel is already open when establish returns, since run_handshake ends only once all
  // six have been counted.
  for (auto* ch :
       {&s.channels.auth, &s.channels.ctrl, &s.channels.clip, &s.channels.files, &s.channels.chat, &s.channels.meta})
    EXPECT_TRUE((*ch)->is_open()) << (*ch)->label();
  EXPECT_EQ(s.channels.auth->label(), "auth");
  EXPECT_EQ(s.channels.meta->label(), "meta");
  EXPECT_TRUE(host_.wait_channels_open(6, 5s));
  auto labels = host_.channel_labels();  // in SCTP arrival order
  // Sorting removes the dependence on arrival order, so one fixed list can be compared.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"auth", "chat", "clip", "ctrl", "files", "meta"}));

  // One offer first, then only candidates, all for this session.
  ASSERT_FALSE(sub.sent.empty());
  EXPECT_NE(sub.sent[0].find(R"("type":"offer")"), std::string::npos);
  // The offer is sent before run_handshake starts, so every later frame can only come from
  // send_ice.
  for (size_t i = 1; i < sub.sent.size(); ++i) EXPECT_NE(sub.sent[i].find(R"("type":"ice")"), std::string::npos);

  ASSERT_TRUE(s.tracks.has_value());
  // Reads 60 packets from the first track. -1 means the track queue ended before a track arrived.
  auto packets = rt::block_on([&]() -> rt::Task<int> {
    auto track = co_await s.tracks->recv();
    if (!track) co_return -1;
    EXPECT_EQ((*track)->codec_mime(), "video/H264");
    EXPECT_EQ((*track)->kind(), "video");
    int n = 0, markers = 0;
    std::optional<std::uint16_t> last;
    for (; n < 60; ++n) {
      auto p = co_await (*track)->read_rtp();
      if (!p.ok()) break;
      if (last) {
        // The cast wraps at 16 bits, so a packet with sequence 65535 followed by one with 0 still
        // counts as consecutive.
        EXPECT_EQ(std::uint16_t(*last + 1), p->sequence);
      }
      last = p->sequence;
      // A set marker adds 1. Under the H.264 RTP payload format this marks the last packet of a
      // frame, so at least one is expected in 60 packets.
      markers += p->marker;
      EXPECT_FALSE(p->payload.empty());
    }
    EXPECT_GT(markers, 0);
    co_return n;
  }());
  // Fewer than 60 means read_rtp failed before the loop finished.
  EXPECT_EQ(packets, 60);
}

// Pins the media sections of the offer by counting patterns in the SDP that the host received.
TEST_F(DirectSession, OfferCarriesOneRecvonlyH264SectionAndOneApplicationSection) {
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  const std::string sdp = host_.offer_sdp();
  // Counts the non-overlapping matches of the pattern across the whole SDP text.
  auto count = [&](const std::string& re) {
    std::regex r(re);
    return std::distance(std::sregex_iterator(sdp.begin(), sdp.end(), r), std::sregex_iterator());
  };
  // The leading CRLF anchors each pattern to the start of an SDP line. This m-line must list
  // exactly one payload type, 102.
  EXPECT_EQ(count("\r\nm=video [0-9]+ UDP/TLS/RTP/SAVPF 102\r\n"), 1) << sdp;
  // Exactly two m-lines: the video section and the data channel section.
  EXPECT_EQ(count("\r\nm="), 2) << sdp;
  EXPECT_EQ(count("\r\nm=application "), 1) << sdp;
  EXPECT_EQ(count("\r\nm=audio"), 0);
  EXPECT_EQ(count("\r\na=recvonly\r\n"), 1);
  EXPECT_EQ(count("\r\na=rtpmap:102 H264/90000\r\n"), 1);
  EXPECT_EQ(count("\r\na=rtpmap:"), 1) << "no RTX, RED or FEC";
  EXPECT_EQ(count("\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"), 1);
  EXPECT_EQ(count("a=rtcp-fb"), 0);
  // The application section states the largest message taken whole.
  EXPECT_EQ(count("\r\na=max-message-size:65536\r\n"), 1) << sdp;
  // The size attribute must come after the application m-line, which places it in that section.
  EXPECT_GT(sdp.find("a=max-message-size:"), sdp.find("m=application "));
  // The offer the host got is the text the stack created, unchanged.
  EXPECT_NE(sub.sent[0].find("\"sdp\":\"v=0\\r\\n"), std::string::npos);
}

// Messages go both ways after establishment. The host records what the viewer sends; the viewer
// reads the host's chat and clip through handlers attached here and its auth messages through
// auth_inbox.
TEST_F(DirectSession, MessagesFlowBothWaysOnEveryChannel) {
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  PeerSession& s = result.value();
  ASSERT_TRUE(host_.wait_channels_open(6, 5s));

  // Viewer to host: text and binary.
  test_host::AuthScript silent;
  // NoReply keeps the host from answering client_hello, so the only messages in auth_inbox are the
  // two the host sends below.
  silent.reply = test_host::AuthReply::NoReply;
  host_.set_auth_script(silent);
  ASSERT_TRUE(s.channels.auth->send_text(R"({"type":"client_hello"})").ok());
  const std::uint8_t bin[] = {0, 1, 2, 255};
  ASSERT_TRUE(s.channels.auth->send_binary(bin).ok());
  ASSERT_TRUE(s.channels.ctrl->send_text(R"({"type":"key","usage":4,"down":true})").ok());
  ASSERT_TRUE(s.channels.clip->send_text(R"({"type":"text","value":"from viewer"})").ok());
  // Waits for each label's count to be reached, so the indices read below exist.
  ASSERT_TRUE(host_.wait_received("auth", 2, 5s));
  ASSERT_TRUE(host_.wait_received("ctrl", 1, 5s));
  ASSERT_TRUE(host_.wait_received("clip", 1, 5s));
  auto auth = host_.received("auth");
  EXPECT_EQ(auth[0].data, R"({"type":"client_hello"})");
  EXPECT_FALSE(auth[0].binary);
  // The explicit length of 4 keeps the embedded zero byte in the expected string.
  EXPECT_EQ(auth[1].data, std::string("\0\1\2\xff", 4));
  EXPECT_TRUE(auth[1].binary);
  EXPECT_EQ(host_.received("ctrl")[0].data, R"({"type":"key","usage":4,"down":true})");
  EXPECT_EQ(host_.received("clip")[0].data, R"({"type":"text","value":"from viewer"})");

  // Host to viewer: chat and clip through handlers, auth through the inbox.
  auto chat = rt::unbounded<std::string>();
  // Each handler copies the bytes into a string and pushes it onto an unbounded queue that the
  // coroutine below reads.
  s.channels.chat->on_message([tx = chat.first](DataChannelMessage m) { tx.send({m.data.begin(), m.data.end()}); });
  auto clip = rt::unbounded<std::string>();
  s.channels.clip->on_message([tx = clip.first](DataChannelMessage m) { tx.send({m.data.begin(), m.data.end()}); });
  ASSERT_TRUE(host_.send_chat("hello from host"));
  ASSERT_TRUE(host_.send_clip(R"({"type":"text","value":"host clip"})"));
  ASSERT_TRUE(host_.send_text("auth", R"({"type":"password_required"})"));
  ASSERT_TRUE(host_.send_binary("auth", "bin\x01"));
  auto got = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // One shared deadline bounds all four reads together to 5 s. A read that misses it, or finds
    // the queue ended, records the string "<timeout>".
    auto deadline = rt::Clock::now() + 5s;
    for (auto* rx : {&chat.second, &clip.second}) {
      auto v = co_await rt::select_biased(rt::on_recv(*rx), rt::on_deadline(deadline));
      // Takes a value only when the receive arm won and the queue yielded a message, not when it
      // reported its end.
      out.push_back(v.index() == 0 && std::get<0>(v) ? **std::get_if<0>(&v) : "<timeout>");
    }
    for (int i = 0; i < 2; ++i) {
      auto v = co_await rt::select_biased(rt::on_recv(s.auth_inbox), rt::on_deadline(deadline));
      out.push_back(v.index() == 0 && std::get<0>(v) ? text_of(**std::get_if<0>(&v)) : "<timeout>");
    }
    co_return out;
  }());
  // The binary auth message comes back through the same inbox as the text one, in send order.
  EXPECT_EQ(got, (std::vector<std::string>{"hello from host", R"({"type":"text","value":"host clip"})",
                                           R"({"type":"password_required"})", "bin\x01"}));
}

// With a Reject script, the host answers client_hello on the auth channel, and the reply arrives
// through auth_inbox within 5 s.
TEST_F(DirectSession, HostAuthScriptAnswersOnTheInbox) {
  test_host::AuthScript reject;
  reject.reply = test_host::AuthReply::Reject;
  reject.reject_reason = "user_declined";
  host_.set_auth_script(reject);
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  ASSERT_TRUE(result->channels.auth->send_text(R"({"type":"client_hello"})").ok());
  auto reply = rt::block_on([&]() -> rt::Task<std::string> {
    auto v = co_await rt::select_biased(rt::on_recv(result->auth_inbox), rt::on_deadline(rt::Clock::now() + 5s));
    co_return v.index() == 0 && std::get<0>(v) ? text_of(**std::get_if<0>(&v)) : "<timeout>";
  }());
  EXPECT_EQ(reply, R"({"type":"rejected","reason":"user_declined"})");
}

// Two handshakes that must fail. In the first, the host sends Bye instead of an answer. In the
// second, no answer comes and the session queue is ended.
TEST_F(DirectSession, HandshakeEndsOnByeAndOnTheEndOfTheQueue) {
  {
    test_host::HandshakeScript hs;
    hs.bye_instead_of_answer = true;
    host_.set_handshake_script(hs);
    DirectSubscription sub(host_);
    auto r = establish(sub);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "peer closed session during handshake");
  }
  {
    test_host::HandshakeScript hs;
    hs.answer = false;
    host_.set_handshake_script(hs);
    DirectSubscription sub(host_);
    // Ends the queue from another thread 200 ms after the host has the offer, so establish is
    // already waiting in run_handshake's select when the queue closes.
    std::thread closer([&] {
      host_.wait_offer(10s);
      std::this_thread::sleep_for(200ms);
      sub.end_queue();
    });
    auto r = establish(sub);
    closer.join();
    ASSERT_FALSE(r.ok());
    // A closed receive arm yields an empty optional, which run_handshake turns into this error.
    EXPECT_EQ(r.error().chain(), "signaling closed mid-handshake");
  }
}

// send_offer fails before anything is written, so establish returns the send error, sent stays
// empty and the host gets no offer.
TEST_F(DirectSession, OutgoingQueueClosedBeforeTheOffer) {
  DirectSubscription sub(host_);
  sub.outgoing_closed = true;
  auto r = establish(sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "signaling connection closed");
  EXPECT_TRUE(sub.sent.empty());
  // The host gets 300 ms to receive an offer that must not arrive.
  EXPECT_FALSE(host_.wait_offer(300ms));
}

// Feeds the handshake an off-session message, a bad candidate and a second answer. Each must be
// logged and skipped while establish still succeeds.
TEST_F(DirectSession, ToleratedMessagesDoNotEndTheHandshake) {
  log::Capture cap;
  test_host::HandshakeScript hs;
  hs.second_answer = true;
  hs.candidates_before_answer = true;
  hs.extra_before_answer = {R"({"type":"ice","session":"direct-session","candidate":"garbage"})"};
  host_.set_handshake_script(hs);
  DirectSubscription sub(host_);
  // Injected before establish runs, so this is the first message in the queue. Its debug text must
  // reach the log field unchanged.
  sub.inject.send({SessionSignal::Kind::Other, "", "TurnCreds { urls: [], username: \"\", credential: *** }"});
  auto r = establish(sub);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto events = cap.events("norbe_transport::peer");
  auto find = [&](const std::string& msg) -> const log::Event* {
    for (auto& e : events)
      if (e.message == msg) return &e;
    return nullptr;
  };
  const log::Event* off = find("ignoring off-session signaling message");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->level, log::Level::Debug);
  ASSERT_NE(off->field("other"), nullptr);
  EXPECT_EQ(*off->field("other"), "TurnCreds { urls: [], username: \"\", credential: *** }");
  // The garbage candidate makes the stack refuse it. run_handshake only logs a warning with the
  // error chain and goes on.
  const log::Event* bad = find("add_ice_candidate failed");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->level, log::Level::Warn);
  ASSERT_NE(bad->field("error"), nullptr);
  // Both answers are queued before the channels can open (that takes ICE,
  // DTLS and SCTP), so the second one meets the running handshake.
  const log::Event* twice = find("host received unexpected Answer — ignoring");
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->level, log::Level::Warn);
  // Unlike the other two events, this warning carries no fields.
  EXPECT_TRUE(twice->fields.empty());
}

// An answer the stack cannot parse ends establish with the stack's own message and no added
// context.
TEST_F(DirectSession, UnparsableAnswerFailsWithTheStackError) {
  test_host::HandshakeScript hs;
  hs.answer = false;
  host_.set_handshake_script(hs);
  DirectSubscription sub(host_);
  // The script sends no answer, so this injected one is the only Answer the handshake sees.
  sub.inject.send({SessionSignal::Kind::Answer, "not an sdp", ""});
  auto r = establish(sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "invalid SDP text");
}

// After establishment, a refused remote candidate returns an error, but the session keeps working
// and ctrl messages still reach the host.
TEST_F(DirectSession, RemoteCandidateRefusalKeepsTheSessionUsable) {
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  PeerSession& s = result.value();
  auto r = rt::block_on(s.add_ice_candidate("garbage"));
  ASSERT_FALSE(r.ok());
  // The first message in the chain is the context that add_ice_candidate adds; the stack's reason
  // follows after a colon.
  EXPECT_EQ(r.error().messages().front(), "add_ice_candidate");
  EXPECT_EQ(r.error().chain(), "add_ice_candidate: candidate does not start with \"candidate:\"");
  // A well-formed candidate line is still accepted after the refusal.
  EXPECT_TRUE(rt::block_on(s.add_ice_candidate("candidate:9 1 udp 1 127.0.0.1 9 typ host")).ok());
  EXPECT_TRUE(s.channels.ctrl->send_text("still here").ok());
  EXPECT_TRUE(host_.wait_received("ctrl", 1, 5s));
}

// Channels that are already open are counted at once, one each. The 200 ms pause gives a second
// count from the open handler time to show up.
TEST_F(DirectSession, OpenChannelWatchedLaterCountsOnce) {
  DirectSubscription sub(host_);
  auto result = establish(sub);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  ChannelOpenTracker t;
  watch_channel_open(t, result->channels.chat);
  watch_channel_open(t, result->channels.meta);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.open_count->load(), 2u);
}

// Takes a thread baseline after a warm-up session. It then checks that dropping a PeerSession
// closes its six channels on the host, makes later sends fail, ends the track and brings the
// thread count back down.
TEST_F(DirectSession, ReleaseStopsEverythingAndTellsTheHost) {
  // A first session warms up GStreamer's lazily started process-wide threads.
  {
    DirectSubscription sub(host_);
    auto r = establish(sub);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(host_.wait_channels_open(6, 5s));
  }
  ASSERT_TRUE(host_.wait_channels_closed(6, 5s));
  ASSERT_TRUE(host_.send_bye() || true);
  std::this_thread::sleep_for(300ms);
  const int before = testing::count_threads();

  DirectSubscription sub(host_);
  auto r = establish(sub);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  RemoteTrackPtr track;
  // Moves the tracks receiver out of the session, so it and the track read from it outlive the
  // release below.
  auto tracks = std::move(*r->tracks);
  r->tracks.reset();
  track = *rt::block_on(tracks.recv());
  DataChannelPtr ctrl = r->channels.ctrl;  // held on, as the client state does
  // Twelve because the host also counts the six channels of the warm-up session.
  ASSERT_TRUE(host_.wait_channels_open(12, 5s));
  // Closes recorded so far, including the warm-up's six, are the base for the six more expected
  // after release.
  const size_t closed_before = host_.closed_channels().size();
  EXPECT_GT(testing::count_threads(), before);
  { auto released = std::move(r.value()); }
  // The host hears of it at once: every channel closes on its side.
  EXPECT_TRUE(host_.wait_channels_closed(closed_before + 6, 2s));
  // The held channel object outlives the session but can no longer send.
  auto sent = ctrl->send_text("late");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().chain(), "DataChannel is not opened");
  // The track ends.
  auto ended = rt::block_on([&]() -> rt::Task<bool> {
    // Reads until read_rtp fails. The bound of 100000 lets a track that keeps delivering fail the
    // test instead of hanging.
    for (int i = 0; i < 100000; ++i)
      if (!(co_await track->read_rtp()).ok()) co_return true;
    co_return false;
  }());
  EXPECT_TRUE(ended);
  host_.send_bye();
  // The threads added for the session must be gone within the default 5 s of eventually.
  EXPECT_TRUE(eventually([&] { return testing::count_threads() <= before; }))
      << "threads before " << before << ", now " << testing::count_threads();
}

}  // namespace
}  // namespace norbe::transport

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;

// Sets the flag only if establish returns, which an abort during the handshake must prevent.
rt::Task<void> establish_then_flag(testing::DirectSubscription* sub, std::atomic<bool>* returned) {
  auto r = co_await PeerSession::establish(std::vector<NoIce>{}, *sub);
  *returned = true;
}

// Aborts establish while it waits for an answer that never comes. The task must not return or send
// anything more, and the thread count must fall back to the baseline.
TEST_F(DirectSession, CancelledWhileWaitingForTheAnswerReleasesEverything) {
  // Warm up the process-wide threads first.
  {
    testing::DirectSubscription warm(host_);
    auto r = establish(warm);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(host_.wait_channels_open(6, 5s));
  }
  host_.send_bye();
  std::this_thread::sleep_for(300ms);
  const int before = testing::count_threads();

  test_host::HandshakeScript hs;
  hs.answer = false;
  host_.set_handshake_script(hs);
  testing::DirectSubscription sub(host_);
  std::atomic<bool> returned{false};
  // A plain coroutine function: a lambda's captures would not outlive spawn().
  rt::TaskHandle task = rt::spawn(establish_then_flag(&sub, &returned));
  // The offer has reached the host, and the pause lets early candidates go out, so the task is
  // parked in run_handshake.
  ASSERT_TRUE(host_.wait_offer(10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(task.finished());
  // The number of frames sent before the abort must stay the same afterwards.
  const size_t sent = sub.sent.size();
  task.abort();
  // join waits until the aborted task has stopped, so the flag read next is final.
  rt::block_on(task.join());
  EXPECT_FALSE(returned.load());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sub.sent.size(), sent) << "nothing is sent after the abort";
  host_.send_bye();
  EXPECT_TRUE(eventually([&] { return testing::count_threads() <= before; }))
      << "threads before " << before << ", now " << testing::count_threads();
}

// The host's answer has profile-level-id removed from its fmtp line before the viewer applies it,
// and 10 packets must still arrive.
TEST_F(DirectSession, AnswerWithoutProfileLevelIdIsAccepted) {
  bool rewritten = false;
  std::string answer;
  testing::DirectSubscription sub(host_, [&](std::string sdp) {
    answer = sdp;
    std::smatch m;
    // Group 1 takes the fmtp line up to the parameter but leaves out the optional semicolon, so
    // "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f" becomes "a=fmtp:102
    // packetization-mode=1".
    static const std::regex fmtp("(a=fmtp:[0-9]+ [^\r]*?);?profile-level-id=[0-9a-fA-F]{6}");
    std::string out = std::regex_replace(sdp, fmtp, "$1");
    rewritten = out != sdp;
    return out;
  });
  auto r = establish(sub);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // webrtcbin's own answer may carry the parameter or not; make sure it does not.
  EXPECT_EQ(answer.find("profile-level-id") == std::string::npos, !rewritten) << answer;
  auto packets = rt::block_on([&]() -> rt::Task<int> {
    auto t = co_await r->tracks->recv();
    if (!t) co_return -1;
    int n = 0;
    while (n < 10 && (co_await (*t)->read_rtp()).ok()) ++n;
    co_return n;
  }());
  EXPECT_EQ(packets, 10);
}

// Calls build_peer_connection on its own. Valid STUN and TURN entries are accepted, a URL without
// an ICE scheme is rejected with the URL in the message, and a malformed TURN entry's error must
// not contain the credential.
TEST_F(DirectSession, IceServerEntriesReachTheStack) {
  auto ok = rt::block_on(build_peer_connection(
      {{{"stun:stun.example.org:3478", "stun:second.example.org"}, "", ""},
       {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "1700000000:user", "p@ss:w/rd"}}));
  EXPECT_TRUE(ok.ok()) << ok.error().chain();
  auto bad = rt::block_on(build_peer_connection({{{"http://example.org"}, "user", "secret"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "invalid ICE server url http://example.org");
  auto bad_turn = rt::block_on(build_peer_connection({{{"turn:"}, "user", "secret"}}));
  ASSERT_FALSE(bad_turn.ok());
  EXPECT_EQ(bad_turn.error().chain().find("secret"), std::string::npos);
}

// GLib and GStreamer log calls must reach the capture at Warn level, with targets formed as glib::
// plus the domain and gstreamer:: plus the category name.
TEST_F(DirectSession, StackLogRecordsReachOurLogWithTheirOwnTargets) {
  log::Capture cap;
  g_log("NorbeTestDomain", G_LOG_LEVEL_WARNING, "%s", "a glib warning");
  GST_DEBUG_CATEGORY_STATIC(test_cat);
  GST_DEBUG_CATEGORY_INIT(test_cat, "norbetest", 0, "test");
  GST_CAT_WARNING(test_cat, "a gstreamer warning");
  bool glib = false, gst = false;
  for (auto& e : cap.events()) {
    if (e.target == "glib::NorbeTestDomain" && e.message == "a glib warning" && e.level == log::Level::Warn)
      glib = true;
    if (e.target == "gstreamer::norbetest" && e.message == "a gstreamer warning" && e.level == log::Level::Warn)
      gst = true;
  }
  EXPECT_TRUE(glib);
  EXPECT_TRUE(gst);
  // A critical raised on purpose must raise glib_critical_count by exactly one.
  const auto before = glib_critical_count();
  g_log("NorbeTestDomain", G_LOG_LEVEL_CRITICAL, "%s", "a critical");
  EXPECT_EQ(glib_critical_count(), before + 1);
  criticals_ = glib_critical_count();  // the one above was on purpose
}

}  // namespace
}  // namespace norbe::transport

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;

// Collects what a channel delivers, for a bounded wait.
std::vector<std::string> collect(rt::Receiver<std::string>& rx, const std::string& last, std::chrono::seconds t) {
  return rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    const auto deadline = rt::Clock::now() + t;
    for (;;) {
      auto v = co_await rt::select_biased(rt::on_recv(rx), rt::on_deadline(deadline));
      if (v.index() == 1 || !std::get<0>(v)) break;
      out.push_back(std::move(*std::get<0>(v)));
      // Stops at the deadline, at the end of the queue, or right after the message equal to last,
      // whichever comes first.
      if (out.back() == last) break;
    }
    co_return out;
  }());
}

// The host ignores the offered size limit and sends 60000 bytes, exactly kMaxMessageSize bytes,
// 1000000 bytes, and then "end". The first two arrive whole, nothing over the limit is delivered,
// and a warning with the chat label is logged.
TEST_F(DirectSession, MessagesUpToTheStatedLimitArriveWholeAndLongerPiecesNever) {
  log::Capture cap;
  test_host::HandshakeScript hs;
  hs.ignore_message_size_limit = true;  // as a host that disregards the offer
  host_.set_handshake_script(hs);
  DirectSubscription sub(host_);
  auto r = establish(sub);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(host_.wait_channels_open(6, 5s));
  auto q = rt::unbounded<std::string>();
  r->channels.chat->on_message([tx = q.first](DataChannelMessage m) { tx.send({m.data.begin(), m.data.end()}); });
  const std::string a(60000, 'a'), b(kMaxMessageSize, 'b');
  ASSERT_TRUE(host_.send_chat(a));
  ASSERT_TRUE(host_.send_binary("chat", b));
  ASSERT_TRUE(host_.send_chat(std::string(1000000, 'c')));
  ASSERT_TRUE(host_.send_chat("end"));
  auto got = collect(q.second, "end", 20s);
  // At least the two whole messages plus "end"; any pieces of the oversized message would lie
  // between them.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got.back(), "end");
  // Every delivered message, pieces included, stays within the limit.
  for (auto& m : got) EXPECT_LE(m.size(), kMaxMessageSize);
  size_t warned = 0;
  for (auto& e : cap.events("norbe_transport::peer"))
    if (e.message == "oversized data channel message dropped") {
      ++warned;
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(*e.field("label"), "chat");
    }
  EXPECT_GE(warned, 1u);
}

// After the host closes its side, lost yields one reason and then nothing more.
TEST_F(DirectSession, AHostThatClosesItsSideIsReportedAsLostOnce) {
  DirectSubscription sub(host_);
  auto r = establish(sub);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(host_.wait_channels_open(6, 5s));
  ASSERT_TRUE(host_.close_peer());
  auto next = [&](std::chrono::milliseconds t) {
    return rt::block_on([&]() -> rt::Task<std::string> {
      auto v = co_await rt::select_biased(rt::on_recv(r->lost), rt::on_deadline(rt::Clock::now() + t));
      co_return v.index() == 0 && std::get<0>(v) ? **std::get_if<0>(&v) : "<none>";
    }());
  };
  // Every channel closes and the transport goes down; one report stands for all.
  std::vector<std::string> reasons{next(10s), next(1s)};
  // The second read waits 1 s and must time out, so later closures add no further report.
  ASSERT_EQ(reasons[1], "<none>");
  // The report that arrives first names a channel closing.
  EXPECT_EQ(reasons[0], "data channel closed");
}

}  // namespace
}  // namespace norbe::transport
