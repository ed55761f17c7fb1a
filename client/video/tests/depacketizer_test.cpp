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
      {"single nal unit type 1 and type 23", {{{0x41, 1, 2}, cat({SC, {0x41, 1, 2}})}, {{0x17, 9, 9}, cat({SC, {0x17, 9, 9}})}}},
      {"payload of 1 byte", {{{0x65}, std::nullopt}}},
      {"payload of 2 bytes", {{{0x65, 0x88}, std::nullopt}}},
      {"empty payload", {{{}, std::nullopt}}},
      {"stap-a with two units",
       {{{0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x03, 0x68, 0xCE, 0x38},
         cat({SC, {0x67, 0x42}, SC, {0x68, 0xCE, 0x38}})}}},
      {"stap-a size 0 gives a bare start code",
       {{{0x18, 0x00, 0x00, 0x00, 0x01, 0x09}, cat({SC, SC, {0x09}})}}},
      {"stap-a size 0 alone", {{{0x18, 0x00, 0x00}, SC}}},
      {"stap-a size overruns the payload", {{{0x18, 0x00, 0x01, 0x09, 0x00, 0x05, 0x67, 0x42}, std::nullopt}}},
      {"stap-a last size field has one byte", {{{0x18, 0x00, 0x01, 0x09, 0x00}, std::nullopt}}},
      {"fu-a start, middle, end rebuild one unit",
       {{{0x7C, 0x85, 1, 2}, Bytes{}}, {{0x7C, 0x05, 3}, Bytes{}}, {{0x7C, 0x45, 4, 5}, cat({SC, {0x65, 1, 2, 3, 4, 5}})}}},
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

}  // namespace
}  // namespace norbe::client
