/*
 * Pins the text that write and serialize produce for every ClientMessage, and the exact debug form
 * or refusal that read_server_message gives for many inputs. It also checks the nesting limit on a
 * whole message and that debug output masks the TURN credential. Finally it round-trips every
 * server and client variant through write and read, and checks that tag() survives.
 */
#include "transport/messages/signaling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/messages/tests/test_util.hpp"

namespace {
using namespace norbe::transport;
using CM = ClientMessage;
using SM = ServerMessage;

// Written form of a default CertFingerprint: 43 'A' and one '='.
const std::string kZeros = std::string(43, 'A') + "=";

// Bytes 0, 7, 14, ..., 217 are all distinct, so a round trip would catch bytes that are reordered
// or dropped.
CertFingerprint counting_fingerprint() {
  CertFingerprint f;
  for (size_t i = 0; i < 32; ++i) f.bytes[i] = static_cast<uint8_t>(i * 7);
  return f;
}

// The key's last byte is 1. The first 30 zero bytes give 40 'A', and the final 0 and 1 give
// "AAE=", so the pubkey ends in "AE=". The version is written as an object, and host_id as a plain
// number.
TEST(ClientMessageWrite, ExactCompactTexts) {
  const CertFingerprint fp;
  std::array<uint8_t, 32> key{};
  key[31] = 1;
  const std::vector<std::pair<ClientMessage, std::string>> cases = {
      {CM::Register{HostId{42}, fp, key, ProtocolVersion{1, 0}},
       R"({"type":"register","host_id":42,"fingerprint":")" + kZeros +
           R"(","pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=","version":{"major":1,"minor":0}})"},
      {CM::RegisterAnswer{"sig"}, R"({"type":"register_answer","challenge_signature":"sig"})"},
      {CM::Lookup{HostId{123456789}}, R"({"type":"lookup","host_id":123456789})"},
      {CM::Lookup{HostId{12345}}, R"({"type":"lookup","host_id":12345})"},
      {CM::TurnCreds{}, R"({"type":"turn_creds"})"},
      {CM::Offer{SessionId{"b7f3e1"}, "v=0\r\no=- 4096 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
       R"({"type":"offer","session":"b7f3e1","sdp":"v=0\r\no=- 4096 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})"},
      {CM::Answer{SessionId{"s"}, "d"}, R"({"type":"answer","session":"s","sdp":"d"})"},
      {CM::Ice{SessionId{"b7f3e1"}, "candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host"},
       R"({"type":"ice","session":"b7f3e1","candidate":"candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host"})"},
      {CM::Ice{SessionId{"a/b"}, "q\"b\\s\x01\xC3\xA9"},
       "{\"type\":\"ice\",\"session\":\"a/b\",\"candidate\":\"q\\\"b\\\\s\\u0001\xC3\xA9\"}"},
      {CM::Bye{SessionId{"s"}}, R"({"type":"bye","session":"s"})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(write(msg), text);
    // serialize must give exactly the same text as write.
    EXPECT_EQ(msg.serialize(), text);
  }
  // Newtypes print as HostId(42), and a variant with no fields prints as its bare name.
  EXPECT_EQ(CM(CM::Lookup{HostId{42}}).fmt_debug(), "Lookup { host_id: HostId(42) }");
  EXPECT_EQ(CM(CM::TurnCreds{}).fmt_debug(), "TurnCreds");
}

// "type" may come anywhere, and keys are matched after unescaping. Unknown members and other
// variants' fields are ignored, and trailing whitespace is allowed. host_id must be an integer
// from 0 to 4294967295, so floats are refused even when integral: 1e3 is described as `1000.0`. A
// version may be an array or an object, and an error code a string or a map with one key. Field
// refusals carry no position. A field error is reported before trailing characters are, but any
// syntax error comes first.
TEST(ServerMessageRead, AcceptsAndRefuses) {
  // The tags in the order the unknown-variant message lists them.
  const std::string tags =
      "`register_challenge`, `registered`, `lookup_ok`, `not_found`, `turn_creds`, `offer`, `answer`, `ice`, "
      "`bye`, `error`";
  struct Case {
    std::string input;
    std::string expected;  // debug form, or the exact refusal
  };
  const std::vector<Case> cases = {
      {R"({"session":"a","type":"bye"})", R"(Bye { session: SessionId("a") })"},
      {R"({"type":"bye","session":"a","extra":[1,{"type":5}]})", R"(Bye { session: SessionId("a") })"},
      {R"({"type":"bye","sdp":5,"session":"a"})", R"(Bye { session: SessionId("a") })"},  // other variants' fields
      {"{\"type\":\"bye\",\"session\":\"a\"} \r\n\t", R"(Bye { session: SessionId("a") })"},
      {R"({"t\u0079pe":"bye","session":"a"})", R"(Bye { session: SessionId("a") })"},  // compared unescaped
      {R"({"type":"bye"})", "missing field `session`"},
      {R"({"type":"bye","session":"a","session":"b"})", "duplicate field `session`"},
      {R"({"type":"bye","type":"bye","session":"a"})", "duplicate field `type` at line 1 column 20"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"Type":"bye","session":"a"})", "missing field `type` at line 1 column 28"},
      {R"({"type":"hello"})", "unknown variant `hello`, expected one of " + tags + " at line 1 column 15"},
      {R"({"type":"Bye"})", "unknown variant `Bye`, expected one of " + tags + " at line 1 column 13"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"not_found","host_id":4294967295})", "NotFound { host_id: HostId(4294967295) }"},
      {R"({"type":"not_found","host_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"not_found","host_id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"not_found","host_id":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"not_found","host_id":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"type":"not_found","host_id":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"not_found","host_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"type":"not_found","host_id":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"type":"turn_creds"})", "missing field `urls`"},
      {R"({"type":"turn_creds","urls":[],"username":"u","credential":"secret","ttl_seconds":60})",
       R"(TurnCreds { urls: [], username: "u", credential: <redacted>, ttl_seconds: 60 })"},
      {R"({"type":"turn_creds","urls":["turn:a","turns:b"],"username":"u","credential":"c"})",
       "missing field `ttl_seconds`"},
      {R"({"type":"turn_creds","urls":"turn:a","username":"u","credential":"c","ttl_seconds":1})",
       "invalid type: string \"turn:a\", expected a sequence"},
      {R"({"type":"turn_creds","urls":[1],"username":"u","credential":"c","ttl_seconds":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"lookup_ok","host_id":7,"fingerprint":")" + kZeros + R"(","version":[1,0],"session":"s"})",
       "LookupOk { host_id: HostId(7), fingerprint: CertFingerprint([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), version: ProtocolVersion { major: 1, minor: 0 }, "
       "session: SessionId(\"s\") }"},
      {R"({"type":"lookup_ok","host_id":7,"fingerprint":"AAAA","version":[1,0],"session":"s"})", "expected 32 bytes"},
      {R"({"type":"lookup_ok","host_id":7,"fingerprint":")" + kZeros + R"(","version":{"major":1},"session":"s"})",
       "missing field `minor`"},
      {R"({"type":"error","code":{"internal":null},"message":"x"})", R"(Error { code: Internal, message: "x" })"},
      {R"({"type":"error","code":"nope","message":"x"})",
       "unknown variant `nope`, expected one of `bad_message`, `unauthorized`, `version_mismatch`, `id_taken`, "
       "`rate_limited`, `internal`"},
      {R"({"type":"error","code":{"internal":null,"internal":null},"message":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"(["bye","a"])", R"(Bye { session: SessionId("a") })"},
      {R"(["offer","a"])", "invalid length 1, expected struct variant ServerMessage::Offer with 2 elements"},
      {R"(["bye"])", "invalid length 0, expected struct variant ServerMessage::Bye with 1 element"},
      {R"(["bye","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"bye","session":5} x)", "invalid type: integer `5`, expected a string"},
      {R"({"type":"bye","session":"a"} x)", "trailing characters at line 1 column 30"},
      {R"({"type":"bye","session":"a"}{})", "trailing characters at line 1 column 29"},
      {"\"hello\"", "invalid type: string \"hello\", expected internally tagged enum ServerMessage at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ServerMessage at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"?", "expected value at line 1 column 1"},
      {R"({"type":"bye","session":"a",})", "trailing comma at line 1 column 29"},
      {R"({"type":"bye","session":"a")", "EOF while parsing an object at line 1 column 27"},
      // A syntax error anywhere comes before any problem with the fields.
      {R"({"type":"bye","x":[1,2})", "expected `,` or `]` at line 1 column 23"},
      {"{\"type\":\"bye\",\n\"session\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
  };
  for (const Case& c : cases) {
    auto r = read_server_message(c.input);
    EXPECT_EQ(r.ok() ? r->fmt_debug() : r.error().chain(), c.expected) << "input: " << c.input;
  }
}

// with_depth(n) makes n + 1 levels: the object plus n arrays. The prefix up to "x": is 32 columns,
// so the 127th '[' sits at column 159. That bracket would be level 128, which is refused.
TEST(ServerMessageRead, NestingLimitCountsTheMessageItself) {
  // The message is level 1, so a member may hold 126 nested arrays.
  const auto with_depth = [](int n) {
    return R"({"type":"bye","session":"a","x":)" + std::string(static_cast<size_t>(n), '[') +
           std::string(static_cast<size_t>(n), ']') + "}";
  };
  EXPECT_TRUE(read_server_message(with_depth(126)).ok());
  EXPECT_EQ(norbe::test::outcome(read_server_message(with_depth(127))),
            "recursion limit exceeded at line 1 column 159");
}

// The credential is replaced by a placeholder. Other strings are quoted, with quotes and newlines
// escaped.
TEST(ServerMessageDebug, MasksTheCredential) {
  const SM creds = SM::TurnCreds{{"turn:a", "turns:b"}, "user", "s3cret", 600};
  const std::string text = creds.fmt_debug();
  EXPECT_EQ(text,
            R"(TurnCreds { urls: ["turn:a", "turns:b"], username: "user", credential: <redacted>, ttl_seconds: 600 })");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(SM(SM::Bye{SessionId{"b7f3e1"}}).fmt_debug(), R"(Bye { session: SessionId("b7f3e1") })");
  EXPECT_EQ(SM(SM::Ice{SessionId{"s"}, "a\"b\n"}).fmt_debug(),
            R"(Ice { session: SessionId("s"), candidate: "a\"b\n" })");
}

// The server cases cover the largest u32 host id, host id 0, version major 65535, empty session
// and url strings, an empty url list and a zero ttl. These are edges that a narrower number type
// or empty-string handling could lose.
TEST(SignalingRoundTrip, EveryVariant) {
  const std::vector<ServerMessage> server = {
      SM::RegisterChallenge{"nonce\x01"},
      SM::Registered{HostId{4294967295u}},
      SM::LookupOk{HostId{7}, counting_fingerprint(), ProtocolVersion{65535, 3}, SessionId{"s\xC3\xA9"}},
      SM::NotFound{HostId{0}},
      SM::TurnCreds{{"turn:a", ""}, "u", "c", 0},
      SM::TurnCreds{{}, "", "", 1},
      SM::Offer{SessionId{""}, "v=0\r\n"},
      SM::Answer{SessionId{"a"}, "sdp\\"},
      SM::Ice{SessionId{"a"}, "candidate:1"},
      SM::Bye{SessionId{"a"}},
      SM::Error{ErrorCode::IdTaken, "taken"},
  };
  for (const ServerMessage& m : server) {
    auto back = read_server_message(write(m));
    ASSERT_TRUE(back.ok()) << write(m) << ": " << back.error().chain();
    EXPECT_EQ(*back, m) << write(m);
    EXPECT_EQ(back->tag(), m.tag());
  }
  std::array<uint8_t, 32> key{};
  // An all-0xff key exercises the high bits of each base64 symbol, complementing the mostly zero
  // key above.
  key.fill(0xff);
  const std::vector<ClientMessage> client = {
      CM::Register{HostId{1}, counting_fingerprint(), key, ProtocolVersion{1, 2}},
      CM::RegisterAnswer{"sig"},
      CM::Lookup{HostId{999999999}},
      CM::TurnCreds{},
      CM::Offer{SessionId{"s"}, "o"},
      CM::Answer{SessionId{"s"}, "a"},
      CM::Ice{SessionId{"s"}, "c"},
      CM::Bye{SessionId{"s"}},
  };
  for (const ClientMessage& m : client) {
    auto back = read_client_message(write(m));
    ASSERT_TRUE(back.ok()) << write(m) << ": " << back.error().chain();
    EXPECT_EQ(*back, m) << write(m);
  }
}
}  // namespace
