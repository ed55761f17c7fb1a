// Real H.264 through the decode task: encoded with OpenH264 at test time,
// packetized here, decoded and converted by the product code.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/video/color.hpp"
#include "client/video/decoder.hpp"
#include "client/video/tests/h264_clip.hpp"
#include "client/video/tests/recording_app.hpp"
#include "client/video/video.hpp"

namespace norbe::client {
namespace {

using namespace testing;

// What a bare OpenH264 decoder and the reference conversion make of the clip.
std::vector<Bytes> expected_frames(const EncodedClip& clip) {
  // Decodes the clip unit by unit with a bare OpenH264 decoder and converts each finished picture
  // with the reference converter, giving the exact messages decode_track should send.
  ISVCDecoder* dec = nullptr;
  EXPECT_EQ(WelsCreateDecoder(&dec), 0);
  SDecodingParam param{};
  EXPECT_EQ(dec->Initialize(&param), 0);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < clip.access_units.size(); ++i) {
    const Bytes au = clip.annex_b(i);
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    EXPECT_EQ(dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info), 0);
    // A status of 1 means this unit produced a picture; a unit that produces none adds no expected
    // frame.
    if (info.iBufferStatus != 1) continue;
    const auto& b = info.UsrData.sSystemBuffer;
    I420View v{
        planes[0], planes[1], planes[2], b.iStride[0], b.iStride[1], std::uint32_t(b.iWidth), std::uint32_t(b.iHeight)};
    // The allocated message already holds the 8-byte size header, so the reference conversion
    // writes its RGBA pixels from offset 8.
    Bytes msg = FrameMessage::allocate(v.width, v.height).bytes;
    i420_to_rgba_reference(v, msg.data() + 8);
    out.push_back(std::move(msg));
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  return out;
}

struct Clips : ::testing::Test {
  // Encoded once in SetUpTestSuite and shared by every test of the suite; a failed encode stops
  // the setup with its error chain.
  static inline std::optional<EncodedClip> full_hd, laptop;
  static void SetUpTestSuite() {
    auto a = encode_clip(1920, 1080, 6, 4'000'000);
    auto b = encode_clip(1366, 768, 4, 2'000'000);
    ASSERT_TRUE(a.ok()) << a.error().chain();
    ASSERT_TRUE(b.ok()) << b.error().chain();
    full_hd = std::move(a).value();
    laptop = std::move(b).value();
  }
};

TEST_F(Clips, DecodeTrackSendsEveryPictureBitExact) {
  for (const EncodedClip* clip : {&*full_hd, &*laptop}) {
    SCOPED_TRACE(std::to_string(clip->width) + "x" + std::to_string(clip->height));
    const auto expected = expected_frames(*clip);
    // Every access unit of these clips yields one picture, so the task must send exactly as many
    // messages.
    ASSERT_EQ(expected.size(), clip->access_units.size());
    auto packets = packetize(*clip);
    ASSERT_GT(packets.size(), clip->access_units.size());  // FU-A was used
    auto app = std::make_shared<RecordingApp>();
    auto channel = std::make_shared<RecordingChannel>();
    rt::block_on(decode_track(app, std::make_shared<MemoryTrack>(std::move(packets)), channel));
    const auto got = channel->messages();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // 8 header bytes plus 4 bytes per pixel; for 1366x768 that is 8 + 1,049,088 × 4 = 4,196,360.
      ASSERT_EQ(got[i].size(), 8 + std::size_t(clip->width) * clip->height * 4);
      ASSERT_TRUE(got[i] == expected[i]) << "frame " << i << " differs";
    }
    EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"first frame decoded (" + std::to_string(clip->width) + "x" +
                                                          std::to_string(clip->height) + ")"}));
  }
}

TEST_F(Clips, FirstFullHdMessageHeader) {
  auto channel = std::make_shared<RecordingChannel>();
  rt::block_on(
      decode_track(std::make_shared<RecordingApp>(), std::make_shared<MemoryTrack>(packetize(*full_hd)), channel));
  const auto msgs = channel->messages();
  ASSERT_FALSE(msgs.empty());
  // 8,294,400 is 1920 × 1080 × 4. The header holds width then height as little-endian 32-bit
  // values: 1920 is 0x0780, giving 80 07 00 00, and 1080 is 0x0438, giving 38 04 00 00.
  ASSERT_EQ(msgs[0].size(), 8u + 8'294'400u);
  EXPECT_EQ(Bytes(msgs[0].begin(), msgs[0].begin() + 8), (Bytes{0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00}));
}

TEST_F(Clips, TwoTracksGetTwoDecodeTasks) {
  auto app = std::make_shared<RecordingApp>();
  auto channel = std::make_shared<RecordingChannel>();
  auto [tx, rx] = rt::unbounded<transport::RemoteTrackPtr>();
  auto t1 = std::make_shared<MemoryTrack>(packetize(*full_hd));
  auto t2 = std::make_shared<MemoryTrack>(packetize(*laptop));
  ASSERT_TRUE(tx.send(t1));
  ASSERT_TRUE(tx.send(t2));
  // With the only sender gone the queue ends once both tracks are taken, so track_task returns
  // right after spawning both decode tasks.
  tx.reset();
  rt::block_on(track_task(app, std::move(rx), channel));
  const std::size_t total = full_hd->access_units.size() + laptop->access_units.size();
  // block_on returns before the spawned decode tasks finish, so the frames and log lines are
  // waited for.
  ASSERT_TRUE(channel->wait_for_count(total, std::chrono::seconds(30)));
  // Four lines: one arrival line and one first-frame line per track.
  ASSERT_TRUE(eventually([&] { return app->log_lines().size() == 4; }));
  auto lines = app->log_lines();
  std::sort(lines.begin(), lines.end());  // the two tasks run side by side
  EXPECT_EQ(lines, (std::vector<std::string>{"first frame decoded (1366x768)", "first frame decoded (1920x1080)",
                                             "video track arrived: video/H264", "video track arrived: video/H264"}));
  std::size_t big = 0;
  // Only full-HD frames have this size, so the count must equal the full-HD clip's access units.
  for (const auto& m : channel->messages()) big += m.size() == 8 + 1920u * 1080 * 4;
  EXPECT_EQ(big, full_hd->access_units.size());
  // Both tasks read their tracks to the end.
  EXPECT_TRUE(eventually([&] { return t1.use_count() == 1 && t2.use_count() == 1; }));
}

}  // namespace
}  // namespace norbe::client
