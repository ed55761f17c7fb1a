/*
 * Checks the text forms of the message value types: HostId display and parsing of typed input,
 * fingerprint hex, base64 and JSON field output, and the JSON readers of Permissions,
 * ProtocolVersion and the two enumerations. Most tests are tables that pair an input text with an
 * expected outcome. The outcome is "ok", the formatted value or the exact error chain, so changing
 * any refusal text makes these tests fail.
 */
#include "transport/messages/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/messages/tests/test_util.hpp"

namespace {
using namespace norbe::transport;
namespace json = norbe::json;
using norbe::test::outcome;

// Records a failure when the fixture text is not JSON, but still returns a default value so the
// table loop goes on to the remaining cases.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Values under nine digits are left-padded with zeros. Larger values print in full: the u32
// maximum has ten digits and gets no padding.
TEST(HostIdText, DisplayAndDebug) {
  EXPECT_EQ(HostId{7}.fmt(), "000000007");
  EXPECT_EQ(HostId{42}.fmt(), "000000042");
  EXPECT_EQ(HostId{123456789}.fmt(), "123456789");
  EXPECT_EQ(HostId{4294967295u}.fmt(), "4294967295");
  EXPECT_EQ(HostId{42}.fmt_debug(), "HostId(42)");
}

// White space is dropped before counting, and the length check is made on bytes before the digit
// check. So 27 bytes of full-width digits give the length error, while seven digits plus a
// two-byte letter make nine bytes and give the digit error.
TEST(HostIdText, ParsesNineDigitsIgnoringUnicodeWhiteSpace) {
  const std::string wrong = "host ID must be exactly 9 digits";
  const std::string digits = "host ID must contain only digits and spaces";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"  123456789\t", "123456789"},
      {"123\t456\n789", "123456789"},
      {"123\xC2\xA0"
       "456\xC2\xA0"
       "789",
       "123456789"},  // no-break spaces
      {"123\xE3\x80\x80"
       "456\xE3\x80\x80"
       "789",
       "123456789"},  // ideographic spaces
      {"\xC2\x85"
       "12345678\xE2\x80\xA9"
       "9\xE2\x81\x9F",
       "123456789"},  // U+0085, U+2029, U+205F
      {"000000000", "000000000"},
      {"", wrong},
      {"12345678", wrong},
      {"1234567890", wrong},
      {"123-456-789", wrong},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99",
       wrong},                           // full-width digits: 27 bytes
      {"123456789\xE2\x80\x8B", wrong},  // zero-width space is not white space
      {"12345678a", digits},
      {"+12345678", digits},
      {"-12345678", digits},
      {"1234567\xC3\xA9", digits},  // seven digits and a two-byte letter
      {"1234567\xff\xfe", digits},  // stray bytes count one each
      // Ill-formed forms of white space are not white space.
      {"123456789\xC0\xA0", wrong},  // overlong U+0020
      {"123\xE0\x80\xA0"
       "456789",
       wrong},                           // overlong U+0020 in three bytes
      {"123456789\xED\xA0\x80", wrong},  // a surrogate
  };
  // One expected string holds either the nine-digit display or the error text, so a single table
  // covers successes and refusals.
  for (const auto& [text, expected] : cases) {
    auto r = HostId::parse(text);
    EXPECT_EQ(r.ok() ? r->fmt() : r.error().chain(), expected) << "input: " << text;
  }
  // parse_detailed reports the bare enum; only parse turns it into the display text checked on the
  // next lines.
  EXPECT_EQ(std::get<HostIdError>(HostId::parse_detailed("12")), HostIdError::WrongLength);
  EXPECT_EQ(std::get<HostIdError>(HostId::parse_detailed("12345678x")), HostIdError::NotDigits);
  EXPECT_EQ(fmt(HostIdError::WrongLength), wrong);
}

// 32 zero bytes encode to 43 'A' characters plus one '=' pad. The hex form is 32 pairs joined by
// 31 colons, 95 characters.
TEST(FingerprintText, HexBase64AndDebug) {
  CertFingerprint zero;
  EXPECT_EQ(zero.to_base64(), std::string(43, 'A') + "=");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += i ? ":00" : "00";
  EXPECT_EQ(zero.fmt(), hex);
  EXPECT_EQ(zero.fmt().size(), 95u);
  CertFingerprint f;
  for (int i = 0; i < 32; ++i) f.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // Byte 1 is set to 171 to show lower-case hex ("ab") in fmt and decimal in fmt_debug.
  f.bytes[1] = 171;
  EXPECT_EQ(f.fmt().substr(0, 9), "00:ab:02:");
  EXPECT_EQ(f.fmt_debug().substr(0, 30), "CertFingerprint([0, 171, 2, 3,");
  EXPECT_EQ(f.fmt_debug().substr(f.fmt_debug().size() - 8), "30, 31])");

  // Only the second field gets a leading comma, and nothing closes the brace, because the writer
  // appends a single member.
  std::string out = "{";
  write_fingerprint_field(out, "a", zero.bytes, true);
  write_fingerprint_field(out, "b", zero.bytes, false);
  EXPECT_EQ(out, "{\"a\":\"" + zero.to_base64() + "\",\"b\":\"" + zero.to_base64() + "\"");
}

// Refusals come from three stages: the JSON type check, the base64 decoder's own messages (missing
// padding, bad last symbol), and the 32-byte length check.
TEST(FingerprintText, ReadsExactly32Bytes) {
  const std::string zeros = std::string(43, 'A') + "=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"" + zeros + "\"", "ok"},
      {"\"" + std::string(43, 'A') + "\"", "Invalid padding"},
      {"\"" + std::string(42, 'A') + "B=\"", "Invalid last symbol 66, offset 42."},
      {"\"" + std::string(40, 'A') + "AA==\"", "expected 32 bytes"},  // 31 bytes
      {"\"" + std::string(44, 'A') + "AAAA\"", "expected 32 bytes"},  // 36 bytes
      {"\"\"", "expected 32 bytes"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(outcome(CertFingerprint::deserialize(parse(text))), expected) << text;
}

// to_json keeps declaration order, while serialize yields alphabetical key order; both carry the
// same six booleans.
TEST(PermissionsForms, WrittenInBothOrders) {
  Permissions p;
  p.view = true;
  p.control = true;
  EXPECT_EQ(json::write(p.to_json()),
            R"({"view":true,"control":true,"clipboard":false,"files":false,"audio":false,"unattended":false})");
  const json::Value s = p.serialize();
  EXPECT_EQ(json::write(s),
            R"({"audio":false,"clipboard":false,"control":true,"files":false,"unattended":false,"view":true})");
  ASSERT_NE(s.find("clipboard"), nullptr);
  EXPECT_FALSE(s.find("clipboard")->as_bool());
  EXPECT_EQ(
      p.fmt_debug(),
      "Permissions { view: true, control: true, clipboard: false, files: false, audio: false, unattended: false }");
  // The index follows declaration order, so "audio" is 4; an unknown key gives -1.
  EXPECT_EQ(Permissions::parse_field("audio"), 4);
  EXPECT_EQ(Permissions::parse_field("x"), -1);
}

// Objects need all six keys and ignore extra ones such as "x"; arrays are read by position and
// must hold exactly six items.
TEST(PermissionsForms, Reading) {
  const std::string all =
      R"("view":true,"control":true,"clipboard":false,"files":false,"audio":false,"unattended":false)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + all + "}", "ok"},
      {"{" + all + ",\"x\":[1,{}]}", "ok"},
      {R"({"view":true,"control":true,"clipboard":false,"files":false,"unattended":false})", "missing field `audio`"},
      {"[true,true,false,false,false,false]", "ok"},
      {"[true,true,false,false,false]", "invalid length 5, expected struct Permissions with 6 elements"},
      {"[true,true,false,false,false,false,true]", "invalid length 7, expected 6 elements in sequence"},
      {"[]", "invalid length 0, expected struct Permissions with 6 elements"},
      {R"({"view":1})", "invalid type: integer `1`, expected a boolean"},
      {"\"all\"", "invalid type: string \"all\", expected struct Permissions"},
      {"true", "invalid type: boolean `true`, expected struct Permissions"},
  };
  // Every accepted case has view and control true and the other four false, so the decoded fields
  // are checked as well as the outcome.
  for (const auto& [text, expected] : cases) {
    auto r = Permissions::deserialize(parse(text));
    EXPECT_EQ(outcome(r), expected) << text;
    if (r.ok()) {
      EXPECT_TRUE(r->view && r->control && !r->clipboard && !r->files && !r->audio && !r->unattended) << text;
    }
  }
}

// Key order does not matter, unknown keys like "patch" are ignored, and each number must be a
// non-negative integer no greater than 65535.
TEST(ProtocolVersionForms, WriteReadDebug) {
  EXPECT_EQ(json::write(ProtocolVersion{1, 0}.to_json()), R"({"major":1,"minor":0})");
  EXPECT_EQ((ProtocolVersion{1, 0}.fmt_debug()), "ProtocolVersion { major: 1, minor: 0 }");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,0]", "ok"},
      {R"({"minor":0,"major":1,"patch":9})", "ok"},
      {R"({"major":70000,"minor":0})", "invalid value: integer `70000`, expected u16"},
      {R"({"major":-1,"minor":0})", "invalid value: integer `-1`, expected u16"},
      {R"({"major":1.5,"minor":0})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"major":"1","minor":0})", "invalid type: string \"1\", expected u16"},
      {R"({"major":1})", "missing field `minor`"},
      {"[1]", "invalid length 1, expected struct ProtocolVersion with 2 elements"},
      {"[1,0,0]", "invalid length 3, expected 2 elements in sequence"},
      {"1", "invalid type: integer `1`, expected struct ProtocolVersion"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = ProtocolVersion::deserialize(parse(text));
    EXPECT_EQ(outcome(r), expected) << text;
    if (r.ok()) {
      // Each accepted form must decode to exactly version 1.0.
      EXPECT_EQ(*r, (ProtocolVersion{1, 0}));
    }
  }
}

// An enumeration is read from its snake_case text or from a one-key map whose value is null or an
// empty map. The debug name ("Revoked") is not accepted as input.
TEST(Enumerations, ReadFromTextOrSingleKeyMap) {
  const std::string reasons = "`bad_password`, `user_declined`, `rate_limited`, `revoked`, `version_mismatch`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"revoked\"", "Revoked"},
      {R"({"revoked":null})", "Revoked"},
      {R"({"revoked":{}})", "Revoked"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[\"revoked\"]", "invalid type: sequence, expected string or map"},
      {"\"Revoked\"", "unknown variant `Revoked`, expected one of " + reasons},
      {R"({"nope":null})", "unknown variant `nope`, expected one of " + reasons},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"revoked":1})", "invalid type: integer `1`, expected unit"},
      {R"({"revoked":{"a":1}})", "invalid type: map, expected unit"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = deserialize_reject_reason(parse(text));
    EXPECT_EQ(r.ok() ? std::string(fmt_debug(*r)) : r.error().chain(), expected) << text;
  }
  EXPECT_EQ(json_text(RejectReason::VersionMismatch), "version_mismatch");
  EXPECT_EQ(fmt_debug(RejectReason::BadPassword), "BadPassword");

  const std::vector<std::pair<ErrorCode, std::string>> codes = {
      {ErrorCode::BadMessage, "bad_message"},           {ErrorCode::Unauthorized, "unauthorized"},
      {ErrorCode::VersionMismatch, "version_mismatch"}, {ErrorCode::IdTaken, "id_taken"},
      {ErrorCode::RateLimited, "rate_limited"},         {ErrorCode::Internal, "internal"},
  };
  // Each ErrorCode must round-trip: its JSON text decodes to the same code and json_text gives the
  // text back.
  for (const auto& [code, text] : codes) {
    auto r = deserialize_error_code(parse("\"" + text + "\""));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, code);
    EXPECT_EQ(json_text(code), text);
  }
  EXPECT_EQ(fmt_debug(ErrorCode::IdTaken), "IdTaken");
  // The unknown-variant message lists every accepted text in declaration order.
  EXPECT_EQ(outcome(deserialize_error_code(parse("\"bad\""))),
            "unknown variant `bad`, expected one of `bad_message`, `unauthorized`, `version_mismatch`, "
            "`id_taken`, `rate_limited`, `internal`");
}
}  // namespace
