/*
 * Tests OpenH264Decoder and decode_access_unit against the scripted FakeDecoder, and also the text
 * format of openh264_error_text. The fake logs every call by name in fake.calls. Each test
 * therefore checks both the result and the exact order of calls into the decoder, including the
 * teardown that runs when the decoder is destroyed. FakeFactory::reset must run before
 * OpenH264Decoder::create, because create takes its decoder and return code from the factory's
 * static state.
 */
#include "client/video/decoder.hpp"

#include <gtest/gtest.h>

#include "client/video/tests/fake_decoder.hpp"

namespace norbe::client {
namespace {

using testing::DecodeStep;
using testing::FakeDecoder;
using testing::FakeFactory;
using testing::FakePicture;
using Calls = std::vector<std::string>;

std::string text(long native, long state, std::optional<std::string> msg) {
  return openh264_error_text(native, state, msg);
}

TEST(OpenH264ErrorText, Form) {
  EXPECT_EQ(text(-3, 0, std::nullopt),
            "OpenH264 encountered an error. Native:-3. Decoding State:0. User Message:None. Backtraces enabled.");
  EXPECT_EQ(text(0, 0, "VTable missing function."),
            "OpenH264 encountered an error. Native:0. Decoding State:0. User Message:Some(\"VTable missing "
            "function.\"). Backtraces enabled.");
  // A missing message prints as None and a given one as Some("...") with a backslash put before
  // each quote and backslash, as this third case shows.
  EXPECT_EQ(text(0, 4, "a \"b\" \\"),
            "OpenH264 encountered an error. Native:0. Decoding State:4. User "
            "Message:Some(\"a \\\"b\\\" \\\\\"). Backtraces enabled.");
}

TEST(OpenH264Decoder, SetupCallsInOrderAndTeardown) {
  FakeDecoder fake;
  FakeFactory::reset(&fake);
  {
    auto d = OpenH264Decoder::create(FakeFactory::factory());
    ASSERT_TRUE(d.ok()) << d.error().chain();
    // Creation passes all-zero parameters to Initialize, then sets options 9, 19 and 8, each to 0,
    // in that order.
    EXPECT_EQ(fake.calls, (Calls{"Initialize(zero)", "SetOption(9=0)", "SetOption(19=0)", "SetOption(8=0)"}));
    fake.calls.clear();
  }
  // Leaving the scope destroys the decoder, and Uninitialize comes before the factory's destroy.
  EXPECT_EQ(fake.calls, (Calls{"Uninitialize", "destroy"}));
}

TEST(OpenH264Decoder, SetupFailures) {
  struct Case {
    std::string name;
    long create_rc;
    bool null_decoder;
    long init_rc;
    std::map<int, long> option_rc;
    std::string error;
    Calls calls;  // after the failure, teardown included
  };
  // Each failure stops setup at that step, so later options are never set. Create and initialize
  // failures skip Uninitialize but still reach destroy. A null decoder from the factory gets no
  // call at all and is reported as VTable missing function.
  const std::vector<Case> cases = {
      {"create fails", 7, false, 0, {}, text(7, 0, std::nullopt), {"destroy"}},
      {"no decoder", 0, true, 0, {}, text(0, 0, "VTable missing function."), {}},
      {"initialize fails", 0, false, 2, {}, text(2, 0, std::nullopt), {"Initialize(zero)", "destroy"}},
      {"trace level fails",
       0,
       false,
       0,
       {{9, 1}},
       text(1, 0, std::nullopt),
       {"Initialize(zero)", "SetOption(9=0)", "Uninitialize", "destroy"}},
      {"thread count fails",
       0,
       false,
       0,
       {{19, 4}},
       text(4, 0, std::nullopt),
       {"Initialize(zero)", "SetOption(9=0)", "SetOption(19=0)", "Uninitialize", "destroy"}},
      {"error concealment fails",
       0,
       false,
       0,
       {{8, -1}},
       text(-1, 0, std::nullopt),
       {"Initialize(zero)", "SetOption(9=0)", "SetOption(19=0)", "SetOption(8=0)", "Uninitialize", "destroy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDecoder fake;
    fake.init_rc = c.init_rc;
    fake.set_option_rc = c.option_rc;
    // The factory hands out the fake even when create_rc is non-zero, which is why the create
    // failure case still records destroy on it.
    FakeFactory::reset(c.null_decoder ? nullptr : &fake, c.create_rc);
    auto d = OpenH264Decoder::create(FakeFactory::factory());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().chain(), c.error);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

struct DecodeFixture : ::testing::Test {
  FakeDecoder fake;
  std::optional<OpenH264Decoder> decoder;
  const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 1, 2};
  void SetUp() override {
    FakeFactory::reset(&fake);
    auto d = OpenH264Decoder::create(FakeFactory::factory());
    ASSERT_TRUE(d.ok());
    decoder.emplace(std::move(d).value());
    // Clears setup's calls so each test sees only the calls made by its own decode.
    fake.calls.clear();
  }
  Result<std::optional<DecodedFrame>> decode(DecodeStep step) {
    // The fake answers the next decode call with this step, and FlushFrame and GetOption answer
    // from the same step.
    fake.script.push_back(std::move(step));
    return decode_access_unit(*decoder, unit);
  }
};

TEST_F(DecodeFixture, PictureFromTheDecodeCall) {
  auto r = decode({.picture = FakePicture::uniform(6, 3, 235, 128, 128)});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->has_value());
  const DecodedFrame& f = **r;
  EXPECT_EQ(f.width, 6u);
  EXPECT_EQ(f.height, 3u);
  ASSERT_EQ(f.rgba().size(), 6u * 3 * 4);
  // Y 235 with neutral chroma converts to white, so every RGBA byte, alpha included, is 255.
  for (auto b : f.rgba()) EXPECT_EQ(b, 255);
  // The message is an 8-byte header and then the pixels, 8 + 6·3·4 = 80 bytes. The header holds
  // width 6 and height 3 as little-endian 32-bit values.
  EXPECT_EQ(f.message.bytes.size(), 8 + 6u * 3 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(f.message.bytes.begin(), f.message.bytes.begin() + 8),
            (std::vector<std::uint8_t>{6, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(fake.calls, (Calls{"DecodeFrameNoDelay"}));
  EXPECT_EQ(fake.units.back(), unit);
}

TEST_F(DecodeFixture, NoPictureWhenNothingIsBuffered) {
  auto r = decode({.remaining = 0});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // With no picture from the decode call, the decoder asks for the buffered frame count (option
  // 18). An answer of 0 means no picture and no flush.
  EXPECT_EQ(fake.calls, (Calls{"DecodeFrameNoDelay", "GetOption(18)"}));
}

TEST_F(DecodeFixture, BufferedPictureIsFlushed) {
  auto r = decode({.remaining = 1, .flushed = FakePicture::uniform(2, 2, 16, 128, 128)});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->width, 2u);
  // Y 16 converts to black, so the first pixel reads 0, 0, 0 with alpha 255.
  EXPECT_EQ((std::vector<std::uint8_t>((*r)->rgba().begin(), (*r)->rgba().begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(fake.calls, (Calls{"DecodeFrameNoDelay", "GetOption(18)", "FlushFrame"}));
}

TEST_F(DecodeFixture, PictureWithANullPlaneIsNoPicture) {
  auto p = FakePicture::uniform(4, 4, 100, 100, 100);
  p.null_plane = true;
  auto r = decode({.picture = p});
  ASSERT_TRUE(r.ok());
  // A picture whose U plane is null counts as no picture, not as an error.
  EXPECT_FALSE(r->has_value());
}

TEST_F(DecodeFixture, Errors) {
  struct Case {
    std::string name;
    DecodeStep step;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"decode call fails", {.state = dsBitstreamError}, text(0, dsBitstreamError, std::nullopt)},
      {"remaining count fails", {.get_option_rc = 3}, text(3, 0, std::nullopt)},
      {"flush fails", {.remaining = 2, .flush_state = dsNoParamSets}, text(0, dsNoParamSets, std::nullopt)},
      {"flush gives nothing",
       {.remaining = 1},
       text(0, 0, "Buffer status invalid, we have outstanding frames but failed to flush them.")},
      {"picture larger than a frame slot holds",
       {.picture = FakePicture::uniform(8192, 2049, 16, 128, 128)},
       text(0, 0, "picture of 8192x2049 is larger than 16777216 pixels")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one decoder, so each failure runs after the earlier ones.
    auto r = decode(c.step);
    ASSERT_FALSE(r.ok());
    // Each error carries the context openh264 decode above its cause.
    EXPECT_EQ(r.error().messages(), (std::vector<std::string>{"openh264 decode", c.cause}));
  }
  // The decoder stays usable after errors.
  auto r = decode({.picture = FakePicture::uniform(2, 2, 16, 128, 128)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
}  // namespace norbe::client
