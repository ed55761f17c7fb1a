/*
 * Checks that base64_encode and base64_decode agree with each other and with fixed texts, and that
 * decoding refuses any text that is not the one canonical, padded encoding. Each refusal is
 * expected to carry an exact message that names the offending byte value and its offset.
 */
#include "transport/messages/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/messages/tests/test_util.hpp"

namespace {

TEST(Base64, EncodesWithPadding) {
  const std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
  EXPECT_EQ(norbe::base64_encode(png), "iVBORw0KGgo=");
  EXPECT_EQ(norbe::base64_encode(std::vector<uint8_t>{}), "");
  // One input byte becomes two symbols and two '=', and two input bytes become three symbols and
  // one '='.
  EXPECT_EQ(norbe::base64_encode(std::vector<uint8_t>{0xff}), "/w==");
  EXPECT_EQ(norbe::base64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  // 32 zero bytes: the first 30 make 40 'A', and the last 2 make "AAA=", so the result is 43 'A'
  // and one '='.
  EXPECT_EQ(norbe::base64_encode(std::vector<uint8_t>(32, 0)), std::string(43, 'A') + "=");
}

// In "/x==" the last symbol must leave its unused low bits zero. 'w' is index 48 (110000), but 'x'
// is 49, so its low bit is set and byte 120 at offset 1 is refused.
TEST(Base64, DecodesOnlyCanonicalText) {
  struct Case {
    std::string input;
    std::string expected;  // hex of the bytes, or the refusal
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"iVBORw0KGgo=", "89504e470d0a1a0a"},
      {"/w==", "ff"},
      {"+/8=", "fbff"},
      {"AAAA", "000000"},
      {"iVBORw0KGgo", "Invalid padding"},
      {"/w=", "Invalid padding"},
      {"/w", "Invalid padding"},
      {"/x==", "Invalid last symbol 120, offset 1."},
      {"+/9=", "Invalid last symbol 57, offset 2."},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AA AA", "Invalid symbol 32, offset 2."},
      {"AA-A", "Invalid symbol 45, offset 2."},
      {"AA==AA==", "Invalid symbol 61, offset 2."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAAAAA\xc3\xa9", "Invalid symbol 195, offset 6."},
      {"AAAAAAA\xc3\xa9", "Invalid symbol 169, offset 8."},  // a stray last byte is named first
  };
  for (const Case& c : cases) {
    auto r = norbe::base64_decode(c.input);
    std::string got;
    if (r.ok()) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t b : *r) {
        got.push_back(kHex[b >> 4]);
        got.push_back(kHex[b & 15]);
      }
    } else {
      got = r.error().chain();
    }
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

// Lengths 0 to 69 cover every remainder modulo 3 many times. The byte is pushed after each check,
// so the first pass round-trips the empty vector.
TEST(Base64, RoundTripsEveryLength) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    auto back = norbe::base64_decode(norbe::base64_encode(bytes));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}
}  // namespace
