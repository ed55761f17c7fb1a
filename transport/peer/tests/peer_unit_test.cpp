// Pure parts of the peer session: channel options, codec, candidate checks.
#include <gtest/gtest.h>

#include "transport/peer/peer_session.hpp"

namespace norbe::transport {
namespace {

// Each of the six labels must yield an init with the listed ordering and retransmit limit and with
// every other option unset; only "ctrl" and "meta" come out unordered with zero retransmits, the
// rest ordered with no limit.
TEST(DataChannelInit, OptionsByLabel) {
  struct Row {
    const char* label;
    bool ordered;
    std::optional<std::uint16_t> max_retransmits;
  };
  for (const Row& r : {Row{"auth", true, {}}, Row{"ctrl", false, 0}, Row{"clip", true, {}}, Row{"files", true, {}},
                       Row{"chat", true, {}}, Row{"meta", false, 0}}) {
    auto init = data_channel_init(r.label);
    ASSERT_TRUE(init.ok()) << r.label;
    EXPECT_EQ(init->ordered, r.ordered) << r.label;
    EXPECT_EQ(init->max_retransmits, r.max_retransmits) << r.label;
    EXPECT_FALSE(init->max_packet_life_time) << r.label;
    EXPECT_FALSE(init->protocol) << r.label;
    EXPECT_FALSE(init->negotiated_id) << r.label;
  }
  // Labels match exactly: the empty label, a different case, an unknown name and a trailing space
  // are all refused, with the error text "no init for " followed by the label as given.
  for (const char* other : {"", "Auth", "video", "auth "}) {
    auto init = data_channel_init(other);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().chain(), std::string("no init for ") + other);
  }
}

// Pins both the set of labels and their order, so adding, removing or reordering a channel fails
// here.
TEST(DataChannelInit, LabelsInCreationOrder) {
  EXPECT_EQ(std::vector<std::string_view>(CHANNEL_LABELS.begin(), CHANNEL_LABELS.end()),
            (std::vector<std::string_view>{"auth", "ctrl", "clip", "files", "chat", "meta"}));
}

// Pins every field of the offered codec, then checks that the engine accepts it as video while
// refusing the same codec whose fmtp is a bare key without a value.
TEST(VideoCodec, IsTheOneOfferedCodec) {
  EXPECT_EQ(VIDEO_CODEC.mime_type, "video/H264");
  EXPECT_EQ(VIDEO_CODEC.clock_rate, 90000u);
  EXPECT_EQ(VIDEO_CODEC.channels, 0);
  EXPECT_EQ(VIDEO_CODEC.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(VIDEO_CODEC.rtcp_feedback.empty());
  EXPECT_EQ(VIDEO_CODEC.payload_type, 102);
  webrtc::MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(VIDEO_CODEC, webrtc::MediaKind::Video).ok());
  auto bad = VIDEO_CODEC;
  bad.fmtp = "packetization-mode";
  EXPECT_FALSE(engine.register_codec(bad, webrtc::MediaKind::Video).ok());
}

// The accepted forms cover an upper-case transport, TCP with a tcptype, srflx with raddr, rport
// and generation, and a foundation with '+' and '/' plus a host name as address; each refused one
// breaks one rule.
TEST(CandidateCheck, AcceptsWellFormedAndRefusesTheRest) {
  for (const char* ok : {"candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host",
                         "candidate:1 1 UDP 2015363327 127.0.0.1 42008 typ host",
                         "candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active",
                         "candidate:3 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 0.0.0.0 rport 0 generation 0",
                         "candidate:a+b/ 2 udp 1 host.local 1 typ relay"})
    EXPECT_TRUE(webrtc::validate_candidate_attribute(ok).ok()) << ok;
  // Refused: empty text, an "a=" prefix, a missing "typ", sctp, a non-numeric priority, port 70000
  // (above 65535), an unknown type, "raddr" without a value, a trailing CRLF, and a doubled space.
  for (const char* bad :
       {"", "garbage", "a=candidate:1 1 udp 1 1.2.3.4 5 typ host",
        "candidate:", "candidate:1 1 udp 2130706431 192.0.2.10 50000 host", "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
        "candidate:1 1 udp x 1.2.3.4 5 typ host", "candidate:1 1 udp 1 1.2.3.4 70000 typ host",
        "candidate:1 1 udp 1 1.2.3.4 5 typ bogus", "candidate:1 1 udp 1 1.2.3.4 5 typ host raddr",
        "candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n", "candidate:1  1 udp 1 1.2.3.4 5 typ host"})
    EXPECT_FALSE(webrtc::validate_candidate_attribute(bad).ok()) << bad;
}

// End of gathering queues nothing, an "a=" prefix is cut off, and the candidate's index plays no
// part in the queued text.
TEST(LocalCandidate, QueuesTheAttributeTextAlone) {
  auto q = rt::unbounded<std::string>();
  forward_local_candidate(q.first, std::nullopt);  // end of gathering
  forward_local_candidate(q.first, webrtc::IceCandidate{"a=candidate:1 1 udp 1 127.0.0.1 5 typ host", 0});
  forward_local_candidate(q.first, webrtc::IceCandidate{"candidate:2 1 udp 1 127.0.0.1 6 typ host", 3});
  {
    // Text that fails the check is logged once at Warn with an "error" field and is not queued, as
    // the last try_recv shows.
    log::Capture cap;
    forward_local_candidate(q.first, webrtc::IceCandidate{"bogus", 0});
    auto ev = cap.events("norbe_transport::peer");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "ice candidate to_json failed");
    EXPECT_EQ(ev[0].level, log::Level::Warn);
    EXPECT_NE(ev[0].field("error"), nullptr);
  }
  EXPECT_EQ(q.second.try_recv(), "candidate:1 1 udp 1 127.0.0.1 5 typ host");
  EXPECT_EQ(q.second.try_recv(), "candidate:2 1 udp 1 127.0.0.1 6 typ host");
  EXPECT_EQ(q.second.try_recv(), std::nullopt);
}

// The binary/text flag makes no difference to the queued bytes, and an empty message is still
// queued as an empty AuthBytes.
TEST(AuthInbox, BinaryAndTextGiveTheSameBytes) {
  auto q = rt::unbounded<AuthBytes>();
  forward_auth_message(q.first, DataChannelMessage{{'h', 'i'}, false});
  forward_auth_message(q.first, DataChannelMessage{{'h', 'i'}, true});
  forward_auth_message(q.first, DataChannelMessage{{}, true});
  EXPECT_EQ(q.second.try_recv(), (AuthBytes{'h', 'i'}));
  EXPECT_EQ(q.second.try_recv(), (AuthBytes{'h', 'i'}));
  EXPECT_EQ(q.second.try_recv(), AuthBytes{});
  // Once the receiver is closed, forwarding must neither throw nor log; the message is simply
  // lost.
  q.second.close();
  forward_auth_message(q.first, DataChannelMessage{{'x'}, false});  // dropped, no log, no failure
}

// Six open signals raise the count to 6 but leave only one stored wake-up on the notify, not six.
TEST(ChannelOpenTracker, SignalsWhileNobodyWaitsLeaveOnePendingWakeUp) {
  ChannelOpenTracker t;
  for (int i = 0; i < 6; ++i) on_channel_open(t);
  EXPECT_EQ(t.open_count->load(), 6u);
  // The next wait returns at once; a second one would wait.
  auto r = rt::block_on([&]() -> rt::Task<int> {
    auto first = co_await rt::select_biased(rt::on_notified(*t.open_notify),
                                            rt::on_deadline(rt::Clock::now() + std::chrono::seconds(5)));
    auto second = co_await rt::select_biased(rt::on_notified(*t.open_notify),
                                             rt::on_deadline(rt::Clock::now() + std::chrono::milliseconds(100)));
    // Each select gives 0 for notified and 1 for the deadline; the expected 1 is 0*10 + 1, meaning
    // the first wait returned at once and the second timed out after 100 ms.
    co_return int(first.index() * 10 + second.index());
  }());
  EXPECT_EQ(r, 1);  // first: notified (0), second: deadline (1)
}

using SessionChannelsDeath = ::testing::Test;
// The threadsafe death style re-runs the test binary for each EXPECT_DEATH. from_map must stop the
// process naming the absent label, while the extra label "extra" and null channel pointers do not
// stop it.
TEST(SessionChannelsDeath, MissingLabelStopsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::map<std::string, DataChannelPtr> m;
  for (auto l : {"auth", "clip", "files", "chat", "meta", "extra"}) m[l] = nullptr;
  EXPECT_DEATH(SessionChannels::from_map(m), "ctrl missing");
  m["ctrl"] = nullptr;
  m.erase("auth");
  EXPECT_DEATH(SessionChannels::from_map(m), "auth missing");
}

}  // namespace
}  // namespace norbe::transport
