// The decode task's packet loop against a scripted decoder.
#include <gtest/gtest.h>

#include "client/video/tests/fake_decoder.hpp"
#include "client/video/tests/h264_clip.hpp"
#include "client/video/tests/recording_app.hpp"
#include "client/video/video.hpp"
#include "base/log/log.hpp"

namespace norbe::client {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;

transport::RtpPacket pkt(Bytes payload, bool marker) {
  transport::RtpPacket p;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

// A log event reduced to level, message and error text so whole lists compare with ==; PrintTo
// lets gtest print a mismatch readably.
struct LoggedEvent {
  log::Level level;
  std::string message;
  std::string error;
  bool operator==(const LoggedEvent&) const = default;
  friend void PrintTo(const LoggedEvent& e, std::ostream* os) {
    *os << log::level_name(e.level) << " \"" << e.message << "\" error=\"" << e.error << "\"";
  }
};

// Keeps every non-Info event of the norbe_client target, with an empty error text when the event
// has no error field.
std::vector<LoggedEvent> non_info(const log::Capture& cap) {
  std::vector<LoggedEvent> out;
  for (const auto& e : cap.events("norbe_client"))
    if (e.level != log::Level::Info) out.push_back({e.level, e.message, e.field("error") ? *e.field("error") : ""});
  return out;
}

const Bytes SC = {0, 0, 0, 1};

struct LoopFixture : ::testing::Test {
  FakeDecoder fake;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<MemoryTrack> track;

  void SetUp() override {
    FakeFactory::reset(&fake);
    // One result per access unit handed to the decoder, in order. Y 16 and Y 235 with neutral
    // chroma come out as black and white pixels, which the first test checks.
    fake.script = {
        {.picture = FakePicture::uniform(4, 2, 16, 128, 128)},
        {.state = dsBitstreamError},
        {.remaining = 0},
        {.picture = FakePicture::uniform(4, 2, 235, 128, 128)},
    };
    // The FU-A pair rebuilds one NAL unit: its header is 0x7C & 0xE0 | 5 = 0x65, and the start
    // (0x85) and end (0x45) fragments add 9 and 10.
    track = std::make_shared<MemoryTrack>(std::vector<transport::RtpPacket>{
        pkt({0x67, 0x42, 0x00}, false),
        pkt({0x1F, 1, 2}, true),  // cannot be depacketized: its marker is not looked at
        pkt({0x65, 1, 2}, true),
        pkt({0x7C, 0x85, 9}, true),  // marker while the access unit is still empty
        pkt({0x7C, 0x45, 10}, true),
        pkt({0x41, 5, 6}, true),
        pkt({0x41, 7, 8}, true),
    });
  }

  void run(std::shared_ptr<VideoChannel> channel) {
    rt::block_on(decode_track(app, track, std::move(channel), FakeFactory::factory()));
  }

  void expect_decoder_saw_the_units() {
    // Each NAL unit is preceded by a 4-byte start code; the SPS, sent without a marker, is held
    // and joined with the IDR slice into the first unit.
    EXPECT_EQ(fake.units, (std::vector<Bytes>{
                              {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x65, 1, 2},
                              {0, 0, 0, 1, 0x65, 9, 10},
                              {0, 0, 0, 1, 0x41, 5, 6},
                              {0, 0, 0, 1, 0x41, 7, 8},
                          }));
    ASSERT_GE(fake.calls.size(), 2u);
    // The decoder is torn down last, Uninitialize before destroy, whichever way the loop ended.
    EXPECT_EQ((Calls{fake.calls.end() - 2, fake.calls.end()}), (Calls{"Uninitialize", "destroy"}));
    EXPECT_EQ(track->reads(), 8);  // seven packets and the failed read
  }
};

TEST_F(LoopFixture, DecodesOnMarkersAndSendsEveryPicture) {
  log::Capture cap;
  auto channel = std::make_shared<RecordingChannel>();
  run(channel);
  expect_decoder_saw_the_units();
  // Two pictures come out but only the first raises the first-frame line, since the picture
  // counter gates it.
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"first frame decoded (4x2)"}));
  const auto msgs = channel->messages();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    ASSERT_EQ(m.size(), 8u + 4 * 2 * 4);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), (Bytes{4, 0, 0, 0, 2, 0, 0, 0}));
  }
  // Black from the first picture, white from the second; alpha is always 255.
  EXPECT_EQ(Bytes(msgs[0].begin() + 8, msgs[0].begin() + 12), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(Bytes(msgs[1].begin() + 8, msgs[1].begin() + 12), (Bytes{255, 255, 255, 255}));
  // Three Debug events and nothing at Warn: the skipped packet, the scripted bitstream error and
  // the end of the track. A decode that yields no picture logs nothing.
  EXPECT_EQ(non_info(cap),
            (std::vector<LoggedEvent>{
                {log::Level::Debug, "depacketize failed; skipping packet", "unsupported h264 nal unit type 31"},
                {log::Level::Debug, "decode failed on access unit", "openh264 decode"},
                {log::Level::Debug, "track read_rtp ended", "track ended"},
            }));
}

TEST_F(LoopFixture, WithoutAChannelPicturesAreDroppedButStillCounted) {
  // The decoder still sees all four units because the channel is checked only after decoding.
  run(nullptr);
  expect_decoder_saw_the_units();
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"first frame decoded (4x2)"}));
}

TEST_F(LoopFixture, ChannelSendFailureDropsThePictureAndGoesOn) {
  log::Capture cap;
  auto channel = std::make_shared<RecordingChannel>();
  channel->fail_with("page gone");
  run(channel);
  expect_decoder_saw_the_units();
  int warns = 0;
  for (const auto& e : non_info(cap))
    if (e.level == log::Level::Warn) {
      EXPECT_EQ(e, (LoggedEvent{log::Level::Warn, "video channel send failed", "page gone"}));
      ++warns;
    }
  // Both pictures fail to send and each gives one warning; the task still reads the track to its
  // end.
  EXPECT_EQ(warns, 2);
}

// The page that took the channel is gone for good: sends fail and stay failed.
struct LostPageChannel : RecordingChannel {
  LostPageChannel() { fail_with("page gone"); }
  bool closed() const override { return true; }
};

// Each round checks that a closed channel stops the task after its first send attempt, awaiting
// the callback only when one is set.
TEST_F(LoopFixture, ALostPageEndsTheTaskAtItsFirstPictureAfterTheSessionsCallback) {
  for (const bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "with callback" : "without callback");
    SetUp();  // a fresh track and decoder script for each round
    log::Capture cap;
    int calls = 0;
    OnPageGone on_page_gone;
    if (with_callback)
      on_page_gone = [&calls]() -> rt::Task<void> {
        ++calls;
        co_return;
      };
    rt::block_on(decode_track(app, track, std::make_shared<LostPageChannel>(), FakeFactory::factory(), on_page_gone));
    EXPECT_EQ(calls, with_callback ? 1 : 0);
    EXPECT_EQ(track->reads(), 3);  // the first picture is in the third packet
    ASSERT_GE(fake.calls.size(), 2u);
    EXPECT_EQ((Calls{fake.calls.end() - 2, fake.calls.end()}), (Calls{"Uninitialize", "destroy"}));
    // A closed channel ends the task without the send-failure warning, since decode_track checks
    // closed() before warning.
    for (const auto& e : non_info(cap)) EXPECT_NE(e.message, "video channel send failed");
  }
}

TEST(DecodeTrackSetup, FailureEndsTheTaskWithThePageLogLine) {
  FakeDecoder fake;
  // A nonzero Initialize result makes decoder construction fail, so the task logs the chained
  // context and returns before its first read.
  fake.init_rc = 2;
  FakeFactory::reset(&fake);
  auto app = std::make_shared<RecordingApp>();
  auto track = std::make_shared<MemoryTrack>(std::vector<transport::RtpPacket>{pkt({0x41, 1, 2}, true)});
  auto channel = std::make_shared<RecordingChannel>();
  rt::block_on(decode_track(app, track, channel, FakeFactory::factory()));
  EXPECT_EQ(app->log_lines(),
            (std::vector<std::string>{"video track ended: build openh264 decoder: construct openh264 decoder: "
                                      "OpenH264 encountered an error. Native:2. Decoding State:0. User "
                                      "Message:None. Backtraces enabled."}));
  EXPECT_EQ(track->reads(), 0);
  // The decoder is destroyed right after the failed Initialize, with no Uninitialize call.
  EXPECT_EQ(fake.calls, (Calls{"Initialize(zero)", "destroy"}));
  EXPECT_TRUE(channel->messages().empty());
}

TEST(TrackTask, EndsWhenTheQueueEndsWithoutALogLine) {
  auto app = std::make_shared<RecordingApp>();
  auto [tx, rx] = rt::unbounded<transport::RemoteTrackPtr>();
  tx.reset();
  // A queue with no sender ends track_task at once; with no track there is no arrival line.
  rt::block_on(track_task(app, std::move(rx), nullptr));
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace norbe::client
