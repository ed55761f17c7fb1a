/*
 * Pins the exact compact JSON that write produces for AuthMessage and ClipMessage, and the exact
 * outcome of read_auth_message and read_clip_message on accepted and refused input. It also checks
 * that debug output hides the password and that every variant survives write followed by read.
 * Accepted input is compared through its debug form or its rewritten JSON, and refused input
 * through its error chain, so any change to wording, field order or positions shows up.
 */
#include "transport/messages/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/messages/tests/test_util.hpp"

namespace {
using namespace norbe::transport;
using AM = AuthMessage;
using CL = ClipMessage;

// Written form of a default CertFingerprint, whose debug form below lists 32 zeros: 43 'A' and one
// '='.
const std::string kZeros = std::string(43, 'A') + "=";

// Only view, control and clipboard are set; the expected texts show that files, audio and
// unattended stay false.
Permissions view_control_clipboard() {
  Permissions p;
  p.view = p.control = p.clipboard = true;
  return p;
}

// The expected texts fix the field order: "type" first, then the fields in declaration order. An
// absent password_hash is written as null, not left out, and permissions always lists all six
// flags.
TEST(AuthMessageWrite, ExactCompactTexts) {
  const std::vector<std::pair<AuthMessage, std::string>> cases = {
      {AM::ClientHello{CertFingerprint{}, "OFFICE-PC", std::nullopt},
       R"({"type":"client_hello","client_cert_fingerprint":")" + kZeros +
           R"(","client_device_name":"OFFICE-PC","password_hash":null})"},
      {AM::ClientHello{CertFingerprint{}, "OFFICE-PC", std::string("p\"w \xC3\xA9")},
       R"({"type":"client_hello","client_cert_fingerprint":")" + kZeros +
           "\",\"client_device_name\":\"OFFICE-PC\",\"password_hash\":\"p\\\"w \xC3\xA9\"}"},
      {AM::Accepted{false, view_control_clipboard()},
       R"({"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,"clipboard":true,"files":false,"audio":false,"unattended":false}})"},
      {AM::Rejected{RejectReason::BadPassword}, R"({"type":"rejected","reason":"bad_password"})"},
      {AM::PasswordRequired{}, R"({"type":"password_required"})"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(write(msg), text);
}

// Auth input may be an object, with "type" anywhere and unknown keys ignored, or an array holding
// the tag followed by the fields by position. Problems inside a variant's fields are reported
// without a position, while refusals of the document or of its tag end with "at line L column C".
TEST(AuthMessageRead, AcceptsAndRefuses) {
  const std::string hello = R"("type":"client_hello","client_cert_fingerprint":")" + kZeros +
                            R"(","client_device_name":"x")";
  // Debug form of the all-zero fingerprint that kZeros decodes to.
  const std::string zeros_debug =
      "CertFingerprint([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])";
  struct Case {
    std::string input;
    std::string expected;
  };
  // A reason may be a string or a map with exactly one key. Permissions may be an array of six
  // booleans, in the same order as the written object's fields.
  const std::vector<Case> cases = {
      {R"({"reason":"revoked","type":"rejected","note":1})", "Rejected { reason: Revoked }"},
      {R"(["rejected","user_declined"])", "Rejected { reason: UserDeclined }"},
      {R"({"type":"rejected","reason":{"revoked":{}}})", "Rejected { reason: Revoked }"},
      {R"({"type":"rejected","reason":{"revoked":null,"revoked":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"rejected","reason":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"rejected"})", "missing field `reason`"},
      {R"(["rejected"])", "invalid length 0, expected struct variant AuthMessage::Rejected with 1 element"},
      {R"({"type":"accepted","unattended":true})", "missing field `permissions`"},
      {R"({"type":"accepted","unattended":1,"permissions":[true,true,true,false,false,false]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"accepted","unattended":true,"permissions":[true,true,true,false,false,false]})",
       "Accepted { unattended: true, permissions: Permissions { view: true, control: true, clipboard: true, "
       "files: false, audio: false, unattended: false } }"},
      {R"({"type":"accepted","unattended":true,"permissions":{"view":true,"view":true}})", "duplicate field `view`"},
      {R"(["accepted",true])", "invalid length 1, expected struct variant AuthMessage::Accepted with 2 elements"},
      {R"({"type":"password_required","detail":"x"})", "PasswordRequired"},
      {R"(["password_required"])", "PasswordRequired"},
      {R"(["password_required",1])", "invalid length 1, expected 0 elements in sequence"},
      {"{" + hello + "}",
       "ClientHello { client_cert_fingerprint: " + zeros_debug + ", client_device_name: \"x\", password_hash: None }"},
      {"{" + hello + R"(,"password_hash":null})",
       "ClientHello { client_cert_fingerprint: " + zeros_debug + ", client_device_name: \"x\", password_hash: None }"},
      {"{" + hello + R"(,"password_hash":"pw"})", "ClientHello { client_cert_fingerprint: " + zeros_debug +
                                                      ", client_device_name: \"x\", password_hash: Some(<redacted>) }"},
      {"{" + hello + R"(,"password_hash":5})", "invalid type: integer `5`, expected a string"},
      {"{" + hello + R"(,"client_device_name":"y"})", "duplicate field `client_device_name`"},
      {R"({"type":"client_hello","client_cert_fingerprint":"AAAA","client_device_name":"x"})", "expected 32 bytes"},
      {R"({"type":"client_hello","client_device_name":"x"})", "missing field `client_cert_fingerprint`"},
      {R"(["client_hello",")" + kZeros + R"(","x"])",
       "invalid length 2, expected struct variant AuthMessage::ClientHello with 3 elements"},
      {R"(["client_hello",")" + kZeros + R"(","x",null,1])", "invalid length 4, expected 3 elements in sequence"},
      {"\"accepted\"",
       "invalid type: string \"accepted\", expected internally tagged enum AuthMessage at line 1 column 10"},
      {R"({"type":"bogus"})",
       "unknown variant `bogus`, expected one of `client_hello`, `accepted`, `rejected`, `password_required` at line 1 "
       "column 15"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"accepted", "expected value at line 1 column 1"},
      {R"({"type":"rejected","reason":"revoked"} })", "trailing characters at line 1 column 40"},
  };
  for (const Case& c : cases) {
    auto r = read_auth_message(c.input);
    EXPECT_EQ(r.ok() ? r->fmt_debug() : r.error().chain(), c.expected) << "input: " << c.input;
  }
}

// The debug form replaces a present password_hash with a placeholder, so the password text never
// appears in it.
TEST(AuthMessageDebug, NeverShowsThePassword) {
  const AuthMessage m = AM::ClientHello{CertFingerprint{}, "pc", std::string("hunter2")};
  EXPECT_EQ(m.fmt_debug().find("hunter2"), std::string::npos);
  EXPECT_EQ(AuthMessage(AM::Rejected{RejectReason::BadPassword}).fmt_debug(), "Rejected { reason: BadPassword }");
}

TEST(ClipMessageWrite, ExactCompactTexts) {
  EXPECT_EQ(write(CL(CL::Text{"hello"})), R"({"type":"text","value":"hello"})");
  EXPECT_EQ(write(CL(CL::Text{"a\tb\n\x01/"})), R"({"type":"text","value":"a\tb\n\u0001/"})");
  EXPECT_EQ(write(CL(CL::ImagePng{{137, 80, 78, 71, 13, 10, 26, 10}})),
            R"({"type":"image_png","value":"iVBORw0KGgo="})");
  EXPECT_EQ(write(CL(CL::Request{})), R"({"type":"request"})");
}

// Unlike auth refusals, every clip refusal carries a position. Request takes a value that is
// absent or null, in either key order or as an array. In the last case, `{"value":` is 9 columns;
// 127 '[' after it reach column 136, where the object plus arrays would make level 128.
TEST(ClipMessageRead, AcceptsAndRefusesAlwaysWithPosition) {
  struct Case {
    std::string input;
    std::string expected;  // written form, or the exact refusal
  };
  // 300 opening brackets followed by 300 closing brackets. As an ignored member this is only
  // checked for well-formedness, but as "value" it exceeds the nesting limit.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<Case> cases = {
      {R"({"value":"hi","type":"text"})", R"({"type":"text","value":"hi"})"},
      {R"(["text","hi"])", R"({"type":"text","value":"hi"})"},
      {R"({"type":"request"})", R"({"type":"request"})"},
      {R"({"type":"request","value":null})", R"({"type":"request"})"},
      {R"({"value":null,"type":"request"})", R"({"type":"request"})"},
      {R"(["request",null])", R"({"type":"request"})"},
      {R"({"type":"image_png","value":"iVBORw0KGgo="})", R"({"type":"image_png","value":"iVBORw0KGgo="})"},
      {R"({"type":"image_png","value":""})", R"({"type":"image_png","value":""})"},
      {R"({"type":"text","value":"a","extra":{"deep":[1,[2]]}})", R"({"type":"text","value":"a"})"},
      // Skipped members are only checked for well-formedness, at any depth.
      {R"({"type":"text","value":"a","extra":)" + deep + "}", R"({"type":"text","value":"a"})"},
      {R"({"type":"request","value":"x"})",
       "invalid type: string \"x\", expected unit variant ClipMessage::Request at line 1 column 29"},
      {R"({"type":"request","value":{}})",
       "invalid type: map, expected unit variant ClipMessage::Request at line 1 column 26"},
      {R"(["request"])", "invalid length 1, expected adjacently tagged enum ClipMessage at line 1 column 11"},
      {"[]", "invalid length 0, expected adjacently tagged enum ClipMessage at line 1 column 2"},
      {R"(["text","a","b"])", "trailing characters at line 1 column 13"},
      {R"({"type":"text"})", "missing field `value` at line 1 column 15"},
      {R"({"type":"text","value":"a","type":"text"})", "duplicate field `type` at line 1 column 33"},
      {R"({"type":"text","value":"a","value":"b"})", "duplicate field `value` at line 1 column 34"},
      {R"({"value":"a","value":"b"})", "duplicate field `value` at line 1 column 20"},
      {R"({"value":"a"})", "missing field `type` at line 1 column 13"},
      {R"({"x":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"image_png","value":"iVBORw0KGgo"})", "Invalid padding at line 1 column 42"},
      {R"({"type":"image_png","value":"iVBO Rw0K"})", "Invalid symbol 32, offset 4. at line 1 column 40"},
      {R"({"type":"text","value":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"value":5,"type":"text"})", "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"({"type":"texts","value":5})",
       "unknown variant `texts`, expected one of `text`, `image_png`, `request` at line 1 column 15"},
      {R"({"type":["text"],"value":"a"})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"\"text\"", "invalid type: string \"text\", expected adjacently tagged enum ClipMessage at line 1 column 6"},
      {R"({"type":"text","value":"a"} 1)", "trailing characters at line 1 column 29"},
      {R"({"type":"text","value":"a","x":[1,}})", "expected value at line 1 column 35"},
      {R"({"value":)" + deep + R"(,"type":"text"})", "recursion limit exceeded at line 1 column 136"},
  };
  // Accepted input is rewritten with write, so the expected text is the normalized form whatever
  // the input's key order or shape.
  for (const Case& c : cases) {
    auto r = read_clip_message(c.input);
    EXPECT_EQ(r.ok() ? write(*r) : r.error().chain(), c.expected) << "input: " << c.input;
  }
}

// The cases include empty strings, an empty but present password, a 1000-byte image and an empty
// image. These edges could be lost when null and empty are told apart, or when base64 is padded.
TEST(DataChannelRoundTrip, EveryVariant) {
  const std::vector<AuthMessage> auth = {
      AM::ClientHello{CertFingerprint{}, "OFFICE-PC", std::nullopt},
      AM::ClientHello{CertFingerprint{}, "", std::string("")},
      AM::Accepted{true, view_control_clipboard()},
      AM::Rejected{RejectReason::VersionMismatch},
      AM::Rejected{RejectReason::RateLimited},
      AM::PasswordRequired{},
  };
  for (const AuthMessage& m : auth) {
    auto back = read_auth_message(write(m));
    ASSERT_TRUE(back.ok()) << write(m) << ": " << back.error().chain();
    EXPECT_EQ(*back, m) << write(m);
  }
  std::vector<uint8_t> png(1000);
  // The cast keeps the low 8 bits of i * 31, which fills the image with a repeating, non-constant
  // pattern.
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 31);
  const std::vector<ClipMessage> clip = {
      CL::Text{"multi\nline \"quoted\" \xE2\x82\xAC"}, CL::Text{""}, CL::ImagePng{png}, CL::ImagePng{{}}, CL::Request{},
  };
  for (const ClipMessage& m : clip) {
    auto back = read_clip_message(write(m));
    ASSERT_TRUE(back.ok()) << write(m) << ": " << back.error().chain();
    EXPECT_EQ(*back, m) << write(m);
  }
}
}  // namespace
