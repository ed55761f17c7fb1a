// The one decoder: what is valid, how much an ill-formed sequence takes, and
// the replacement of ill-formed text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/messages/utf8.hpp"

namespace norbe {
namespace {

TEST(Utf8, ValidAndIllFormedSequences) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC0\xAF", false, R + R},                      // overlong: no valid prefix
      {"\xE0\x80\xAF", false, R + R + R},
      {"\xED\xA0\x80", false, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", false, R + R},
      {"a\xE2\x82", false, "a" + R},  // truncated: one replacement for the prefix
      {"\xE2\x82"
       "b",
       false, R + "b"},
      {"\x80", false, R},
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       false, R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8::lossy(c.text), c.lossy) << c.text;
  }
}

TEST(Utf8, AppendEncodesWhatDecodeReads) {
  for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    utf8::append(s, cp);
    const utf8::Step st = utf8::decode(s, 0);
    EXPECT_TRUE(st.valid) << cp;
    EXPECT_EQ(st.code_point, cp);
    EXPECT_EQ(st.length, s.size());
  }
}

}  // namespace
}  // namespace norbe
