#include "client/video/depacketizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norbe::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One payload after another through one depacketizer; nullopt = an error.
struct Step {
  Bytes payload;
  std::optional<Bytes> out;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

const Bytes SC = {0, 0, 0, 1};
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H264Depacketizer, Table) {
  const std::vector<Case> cases = {
      {"single nal unit, whole payload behind a start code",
       {{{0x65, 0x88, 0x84, 0x00}, cat({SC, {0x65, 0x88, 0x84, 0x00}})}}},
      {"single nal unit type 1 and type 23",
       {{{0x41, 1, 2}, cat({SC, {0x41, 1, 2}})}, {{0x17, 9, 9}, cat({SC, {0x17, 9, 9}})}}},
      {"payload of 1 byte", {{{0x65}, std::nullopt}}},
      {"payload of 2 bytes", {{{0x65, 0x88}, std::nullopt}}},
      {"empty payload", {{{}, std::nullopt}}},
      {"stap-a with two units",
       {{{0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x03, 0x68, 0xCE, 0x38},
         cat({SC, {0x67, 0x42}, SC, {0x68, 0xCE, 0x38}})}}},
      {"stap-a size 0 gives a bare start code", {{{0x18, 0x00, 0x00, 0x00, 0x01, 0x09}, cat({SC, SC, {0x09}})}}},
      {"stap-a size 0 alone", {{{0x18, 0x00, 0x00}, SC}}},
      {"stap-a size overruns the payload", {{{0x18, 0x00, 0x01, 0x09, 0x00, 0x05, 0x67, 0x42}, std::nullopt}}},
      {"stap-a last size field has one byte", {{{0x18, 0x00, 0x01, 0x09, 0x00}, std::nullopt}}},
      {"fu-a start, middle, end rebuild one unit",
       {{{0x7C, 0x85, 1, 2}, Bytes{}},
        {{0x7C, 0x05, 3}, Bytes{}},
        {{0x7C, 0x45, 4, 5}, cat({SC, {0x65, 1, 2, 3, 4, 5}})}}},
      {"fu-a header keeps nri of the indicator and type of the header",
       {{{0x5C, 0xC1, 7, 8}, cat({SC, {0x41, 7, 8}})}}},
      {"fu-a without a start bit is still collected",
       {{{0x7C, 0x05, 3, 4}, Bytes{}}, {{0x7C, 0x45, 5}, cat({SC, {0x65, 3, 4, 5}})}}},
      {"fu-a lost end fragment: the next unit's start drops the open one",
       {{{0x7C, 0x85, 1, 2}, Bytes{}},
        {{0x7C, 0x05, 3}, Bytes{}},
        {{0x5C, 0x81, 7, 8}, Bytes{}},
        {{0x5C, 0x41, 9}, cat({SC, {0x41, 7, 8, 9}})}}},
      {"fu-a fragments survive a failed packet in between",
       {{{0x7C, 0x85, 1, 2}, Bytes{}}, {{0x1E, 0, 0}, std::nullopt}, {{0x7C, 0x45, 3}, cat({SC, {0x65, 1, 2, 3}})}}},
      {"type 0", {{{0x00, 1, 2}, std::nullopt}}},
      {"type 25 stap-b", {{{0x19, 0, 1, 2, 3}, std::nullopt}}},
      {"type 26 mtap16", {{{0x1A, 0, 1, 2, 3}, std::nullopt}}},
      {"type 27 mtap24", {{{0x1B, 0, 1, 2, 3}, std::nullopt}}},
      {"type 29 fu-b", {{{0x1D, 0x85, 0, 1, 2}, std::nullopt}}},
      {"type 30", {{{0x1E, 1, 2}, std::nullopt}}},
      {"type 31", {{{0x1F, 1, 2}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // Output goes behind what the access unit already holds; an error
      // leaves it exactly as it was.
      Bytes au = {0xAA, 0xBB};
      auto r = d.push(s.payload, au);
      if (!s.out) {
        EXPECT_FALSE(r.ok()) << "step " << i;
        EXPECT_EQ(au, (Bytes{0xAA, 0xBB})) << "step " << i;
        if (!r.ok()) {
          EXPECT_FALSE(r.error().message().empty());
        }
      } else {
        ASSERT_TRUE(r.ok()) << "step " << i << ": " << r.error().chain();
        EXPECT_EQ(au, cat({{0xAA, 0xBB}, *s.out})) << "step " << i;
      }
    }
  }
}

TEST(H264Depacketizer, FragmentBufferClosesAfterTheEnd) {
  H264Depacketizer d;
  EXPECT_FALSE(d.has_open_fragment());
  ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x85, 1}).ok());
  EXPECT_TRUE(d.has_open_fragment());
  auto r = d.depacketize(Bytes{0x7C, 0x45, 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, cat({SC, {0x65, 1, 2}}));
  EXPECT_FALSE(d.has_open_fragment());
  // A single unit after it is not disturbed.
  EXPECT_EQ(*d.depacketize(Bytes{0x41, 5, 6}), cat({SC, {0x41, 5, 6}}));
}

// Hostile streams against a small limit: the unit being rebuilt never holds
// more than the limit, a dropped unit gives its memory back, and the stream
// recovers at the next unit.
TEST(H264Depacketizer, AccessUnitIsBounded) {
  constexpr std::size_t kLimit = 100;
  // A single NAL unit packet of n bytes (n + 4 bytes of output).
  auto single = [](std::size_t n) {
    Bytes b(n, 0xAB);
    b[0] = 0x41;
    return b;
  };
  // An FU-A fragment with n bytes behind its two header bytes.
  auto fu = [](std::uint8_t header, std::size_t n) {
    Bytes b(2 + n, 0xCD);
    b[0] = 0x7C, b[1] = header;
    return b;
  };
  const std::uint8_t start = 0x85, middle = 0x05, end = 0x45;
  struct BoundStep {
    Bytes payload;
    bool ok;
    std::size_t au_size;  // what the access unit holds afterwards
    bool open;            // fragments held afterwards
  };
  struct BoundCase {
    std::string name;
    std::vector<BoundStep> steps;
  };
  const std::vector<BoundCase> cases = {
      {"fu-a start, then only middle fragments",
       {{fu(start, 40), true, 0, true},
        {fu(middle, 40), true, 0, true},
        {fu(middle, 40), false, 0, false},  // 5 + 120 bytes would pass the limit
        {fu(middle, 40), false, 0, false},  // the rest of the dropped unit is refused
        {fu(end, 1), false, 0, false},
        {single(10), true, 14, false},    // other packets go on as before
        {fu(start, 10), true, 14, true},  // the next unit is rebuilt again
        {fu(end, 5), true, 14 + 20, false}}},
      {"single nal units without a marker bit",
       {{single(20), true, 24, false},
        {single(20), true, 48, false},
        {single(20), true, 72, false},
        {single(20), true, 96, false},
        {single(20), false, 0, false},
        {single(20), true, 24, false}}},
      {"stap-a up to exactly the limit, then one byte more",
       {{single(20), true, 24, false},
        {single(20), true, 48, false},
        {single(20), true, 72, false},
        {cat({{0x18, 0, 10}, Bytes(10, 1), {0, 10}, Bytes(10, 2)}), true, 100, false},
        {single(3), false, 0, false},
        {cat({{0x18, 0, 10}, Bytes(10, 1)}), true, 14, false}}},
      {"stap-a that alone passes the limit",
       {{cat({{0x18, 0, 60}, Bytes(60, 1), {0, 60}, Bytes(60, 2)}), false, 0, false}, {single(3), true, 7, false}}},
      {"open fragments count against the unit",
       {{single(20), true, 24, false},
        {single(20), true, 48, false},
        {fu(start, 40), true, 48, true},
        {single(20), false, 0, false},  // 48 + 45 + 24
        {fu(middle, 5), false, 0, false},
        {fu(end, 5), false, 0, false},
        {single(20), true, 24, false}}},
      {"an end fragment that passes the limit drops only its own unit",
       {{fu(start, 40), true, 0, true},
        {fu(end, 60), false, 0, false},
        {fu(middle, 3), true, 0, true},  // a new unit, start bit or not
        {fu(end, 3), true, 4 + 1 + 6, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d(kLimit);
    Bytes au;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const BoundStep& s = c.steps[i];
      auto r = d.push(s.payload, au);
      EXPECT_EQ(r.ok(), s.ok) << "step " << i;
      EXPECT_EQ(au.size(), s.au_size) << "step " << i;
      EXPECT_EQ(d.has_open_fragment(), s.open) << "step " << i;
      EXPECT_LE(au.size() + d.fragment_capacity(), 2 * kLimit) << "step " << i;
      if (!s.ok && s.au_size == 0) {
        EXPECT_EQ(au.capacity(), 0u) << "step " << i << ": the dropped unit's memory is kept";
        EXPECT_EQ(d.fragment_capacity(), 0u) << "step " << i;
      }
    }
  }
}

// With the real limit: a start fragment followed by nothing but middle
// fragments stops at the limit and releases what it held.
TEST(H264Depacketizer, EndlessMiddleFragmentsStopAtTheLimit) {
  H264Depacketizer d;
  Bytes au, fragment(2 + 60'000, 0xCD);
  fragment[0] = 0x7C, fragment[1] = 0x85;
  ASSERT_TRUE(d.push(fragment, au).ok());
  fragment[1] = 0x05;
  std::size_t held = 60'000, pushes = 1;
  for (;; ++pushes) {
    ASSERT_LT(pushes, kMaxAccessUnitBytes / 60'000 + 2) << "no limit reached";
    if (!d.push(fragment, au).ok()) break;
    held += 60'000;
  }
  EXPECT_LE(held, kMaxAccessUnitBytes);
  EXPECT_GT(held + 60'000, kMaxAccessUnitBytes - 5);
  EXPECT_FALSE(d.has_open_fragment());
  EXPECT_EQ(d.fragment_capacity(), 0u);
  EXPECT_FALSE(d.push(fragment, au).ok());
  // The next unit comes through whole.
  auto r = d.depacketize(Bytes{0x7C, 0x85, 1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*d.depacketize(Bytes{0x7C, 0x45, 2}), cat({SC, {0x65, 1, 2}}));
}

}  // namespace
}  // namespace norbe::client
