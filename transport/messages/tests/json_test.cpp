/*
 * Exercises the norbe::json parser, writer and Value. It checks exact refusal texts with their
 * line and column, the kind chosen for each number, the nesting limit, string escaping, object key
 * order and how doubles are formatted. Parsed values are compared through json::write, so these
 * cases also pin the writer's output.
 */
#include "transport/messages/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "transport/messages/tests/test_util.hpp"

namespace {
using norbe::json::Value;
namespace json = norbe::json;

// One parse case: its input, and either the written form of the value or the exact refusal.
struct Case {
  std::string input;
  std::string expected;  // written form of the value, or the exact refusal
};

// The column counts the characters read on the line up to the point of failure: "" gives 0, "   "
// gives 3, and "trux" gives 4. A number keeps its original text, so "1e3" is written back
// unchanged. "1e-400" is accepted while "1e400" is refused as out of range.
TEST(JsonParse, AcceptsAndRefusesWithPositions) {
  const std::vector<Case> cases = {
      {R"( {"a" : [1, -2, 3.5, true, false, null, "x"]} )", R"({"a":[1,-2,3.5,true,false,null,"x"]})"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\"", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\""},
      {"1e3", "1e3"},  // the original text is kept
      {"-0", "-0"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // repeated key: first place, last value
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "1e-400"},
  };
  for (const Case& c : cases) {
    auto r = json::parse(c.input);
    const std::string got = r.ok() ? json::write(*r) : r.error().chain();
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

// An integer that fits u64 stays u64, and one beyond that becomes a double. A negative integer
// that fits i64 stays i64, and one below INT64_MIN becomes a double. "-0" is a double, so its sign
// survives, and describe shows it as `-0.0`.
TEST(JsonParse, NumbersKeepIntegerKinds) {
  auto big = json::parse("18446744073709551615");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->is_u64());
  EXPECT_EQ(big->as_u64(), 18446744073709551615ull);
  auto over = json::parse("18446744073709551616");
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->is_double());
  auto neg = json::parse("-9223372036854775808");
  ASSERT_TRUE(neg.ok());
  EXPECT_TRUE(neg->is_i64());
  EXPECT_EQ(neg->as_i64(), INT64_MIN);
  auto below = json::parse("-9223372036854775809");
  ASSERT_TRUE(below.ok());
  EXPECT_TRUE(below->is_double());
  auto minus_zero = json::parse("-0");
  ASSERT_TRUE(minus_zero.ok());
  EXPECT_TRUE(minus_zero->is_double());
  EXPECT_EQ(json::describe(*minus_zero), "floating point `-0.0`");
}

// 127 nested arrays parse. The 128th '[' is refused at column 128. The million-brace input only
// has to be refused, and the run has to finish without crashing.
TEST(JsonParse, NestingStopsAt127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(norbe::test::outcome(json::parse(deep)), "recursion limit exceeded at line 1 column 128");
  // A huge nesting is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(1000000, '{')).ok());
}

TEST(JsonWrite, EscapesOnlyWhatItMust) {
  Value v = Value::object();
  v.set("s", std::string("q\"b\\t\tu\x01"
                         "e\xC3\xA9/\x1f\x7f"));
  EXPECT_EQ(json::write(v), "{\"s\":\"q\\\"b\\\\t\\tu\\u0001e\xC3\xA9/\\u001f\x7f\"}");
  EXPECT_EQ(json::write(Value(std::string("\b\f\n\r"))), "\"\\b\\f\\n\\r\"");
}

// sorted_object writes its keys in alphabetical order, while object keeps insertion order. set on
// an existing key replaces the value in place and returns the object, so calls chain. find returns
// nullptr for a missing key. A NaN is written as null.
TEST(JsonValue, SortedObjectsAndAccessors) {
  Value s = Value::sorted_object();
  s.set("view", true).set("audio", false).set("control", true);
  s.set("audio", true);  // replaces in place
  EXPECT_EQ(json::write(s), R"({"audio":true,"control":true,"view":true})");
  ASSERT_NE(s.find("control"), nullptr);
  EXPECT_TRUE(s.find("control")->as_bool());
  EXPECT_EQ(s.find("missing"), nullptr);

  Value o = Value::object();
  o.set("b", 1).set("a", -2).set("c", 0.5).set("d", nullptr);
  o.set("list", Value::array()).find("list")->push("x");
  EXPECT_EQ(json::write(o), R"({"b":1,"a":-2,"c":0.5,"d":null,"list":["x"]})");
  EXPECT_EQ(o.find("a")->as_i64(), -2);
  EXPECT_EQ(o.find("list")->as_array().at(0).as_string(), "x");
  EXPECT_EQ(Value(1).as_string(), "");  // a neutral value for another type
  EXPECT_EQ(json::write(Value(std::nan(""))), "null");
}

// The text always has a decimal point or an exponent. 1e15 is still plain, but 1e16 switches to an
// exponent; on the small side, 1e-5 is plain while 1e-6 uses one.
TEST(JsonFormat, DoublesLikeTheirShortestText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},   {0.1, "0.1"},         {1000.0, "1000.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1.5e300, "1.5e300"}, {1e-5, "0.00001"},  {1e-6, "1e-6"},
      {-2.5, "-2.5"}, {123.456, "123.456"}, {0.0, "0.0"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(json::format_double(d), text);
}
}  // namespace
