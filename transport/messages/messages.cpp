// Codecs of the signaling and data-channel messages.
#include <optional>

#include "transport/messages/base64.hpp"
#include "transport/messages/datachannel.hpp"
#include "transport/messages/signaling.hpp"
#include "transport/messages/tagged.hpp"

namespace norbe::transport {
namespace detail {

using Names0 = std::array<std::string_view, 0>;
template <size_t N>
using Names = std::array<std::string_view, N>;

// Specialises FieldsOf for one variant. Tag is the wire "type" value, Name the debug name, Masked
// a bitmask over field indices whose debug value is hidden, and the variadic names are the JSON
// keys. The out-of-line tie() that follows must return references in the same order as the names,
// because writing, the debug form and reading all pair names[i] with tie element i.
#define NORBE_FIELDS(Type, Tag, Name, Masked, ...)                                \
  template <>                                                                     \
  struct FieldsOf<Type> {                                                         \
    static constexpr std::string_view tag = Tag;                                  \
    static constexpr std::string_view name = Name;                                \
    static constexpr uint32_t masked = Masked;                                    \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    static auto tie(Type& t);                                                     \
  };
// A variant without fields: writing gives only the "type" member and the debug form is the bare
// name. read_struct accepts any other members of an object, but no elements after the tag in an
// array.
#define NORBE_UNIT(Type, Tag, Name)                   \
  template <>                                         \
  struct FieldsOf<Type> {                             \
    static constexpr std::string_view tag = Tag;      \
    static constexpr std::string_view name = Name;    \
    static constexpr uint32_t masked = 0;             \
    static constexpr Names0 names{};                  \
    static auto tie(Type&) { return std::tuple<>(); } \
  };

using CM = ClientMessage;
using SM = ServerMessage;
using AM = AuthMessage;

// Four fields, indices 0 to 3; pubkey goes out as a base64 string through the 32-byte overload
// below, just like the fingerprint.
NORBE_FIELDS(CM::Register, "register", "Register", 0, "host_id", "fingerprint", "pubkey", "version")
auto FieldsOf<CM::Register>::tie(CM::Register& t) { return std::tie(t.host_id, t.fingerprint, t.pubkey, t.version); }
NORBE_FIELDS(CM::RegisterAnswer, "register_answer", "RegisterAnswer", 0, "challenge_signature")
auto FieldsOf<CM::RegisterAnswer>::tie(CM::RegisterAnswer& t) { return std::tie(t.challenge_signature); }
NORBE_FIELDS(CM::Lookup, "lookup", "Lookup", 0, "host_id")
auto FieldsOf<CM::Lookup>::tie(CM::Lookup& t) { return std::tie(t.host_id); }
// Shares the tag "turn_creds" with ServerMessage::TurnCreds; tags only need to differ within one
// variant list, since read_tag returns the first matching index.
NORBE_UNIT(CM::TurnCreds, "turn_creds", "TurnCreds")
NORBE_FIELDS(CM::Offer, "offer", "Offer", 0, "session", "sdp")
auto FieldsOf<CM::Offer>::tie(CM::Offer& t) { return std::tie(t.session, t.sdp); }
NORBE_FIELDS(CM::Answer, "answer", "Answer", 0, "session", "sdp")
auto FieldsOf<CM::Answer>::tie(CM::Answer& t) { return std::tie(t.session, t.sdp); }
NORBE_FIELDS(CM::Ice, "ice", "Ice", 0, "session", "candidate")
auto FieldsOf<CM::Ice>::tie(CM::Ice& t) { return std::tie(t.session, t.candidate); }
NORBE_FIELDS(CM::Bye, "bye", "Bye", 0, "session")
auto FieldsOf<CM::Bye>::tie(CM::Bye& t) { return std::tie(t.session); }

NORBE_FIELDS(SM::RegisterChallenge, "register_challenge", "RegisterChallenge", 0, "nonce")
auto FieldsOf<SM::RegisterChallenge>::tie(SM::RegisterChallenge& t) { return std::tie(t.nonce); }
NORBE_FIELDS(SM::Registered, "registered", "Registered", 0, "host_id")
auto FieldsOf<SM::Registered>::tie(SM::Registered& t) { return std::tie(t.host_id); }
NORBE_FIELDS(SM::LookupOk, "lookup_ok", "LookupOk", 0, "host_id", "fingerprint", "version", "session")
auto FieldsOf<SM::LookupOk>::tie(SM::LookupOk& t) { return std::tie(t.host_id, t.fingerprint, t.version, t.session); }
NORBE_FIELDS(SM::NotFound, "not_found", "NotFound", 0, "host_id")
auto FieldsOf<SM::NotFound>::tie(SM::NotFound& t) { return std::tie(t.host_id); }
// The credential is a secret: its value never reaches a log line.
NORBE_FIELDS(SM::TurnCreds, "turn_creds", "TurnCreds", 1u << 2, "urls", "username", "credential", "ttl_seconds")
auto FieldsOf<SM::TurnCreds>::tie(SM::TurnCreds& t) {
  // This order puts credential at index 2, which is the bit set by 1u << 2 above; reordering the
  // tie without moving the mask would print the credential in the debug form.
  return std::tie(t.urls, t.username, t.credential, t.ttl_seconds);
}
NORBE_FIELDS(SM::Offer, "offer", "Offer", 0, "session", "sdp")
auto FieldsOf<SM::Offer>::tie(SM::Offer& t) { return std::tie(t.session, t.sdp); }
NORBE_FIELDS(SM::Answer, "answer", "Answer", 0, "session", "sdp")
auto FieldsOf<SM::Answer>::tie(SM::Answer& t) { return std::tie(t.session, t.sdp); }
NORBE_FIELDS(SM::Ice, "ice", "Ice", 0, "session", "candidate")
auto FieldsOf<SM::Ice>::tie(SM::Ice& t) { return std::tie(t.session, t.candidate); }
NORBE_FIELDS(SM::Bye, "bye", "Bye", 0, "session")
auto FieldsOf<SM::Bye>::tie(SM::Bye& t) { return std::tie(t.session); }
// code travels as the text from json_text and comes back through deserialize_error_code; message
// is a plain string.
NORBE_FIELDS(SM::Error, "error", "Error", 0, "code", "message")
auto FieldsOf<SM::Error>::tie(SM::Error& t) { return std::tie(t.code, t.message); }

// The password travels as typed; the debug form never shows it.
NORBE_FIELDS(AM::ClientHello, "client_hello", "ClientHello", 1u << 2, "client_cert_fingerprint", "client_device_name",
             "password_hash")
auto FieldsOf<AM::ClientHello>::tie(AM::ClientHello& t) {
  // password_hash is index 2, the field hidden by the mask 1u << 2.
  return std::tie(t.client_cert_fingerprint, t.client_device_name, t.password_hash);
}
// permissions is written from Permissions::to_json and read by Permissions::deserialize, so
// Permissions owns both directions of its form.
NORBE_FIELDS(AM::Accepted, "accepted", "Accepted", 0, "unattended", "permissions")
auto FieldsOf<AM::Accepted>::tie(AM::Accepted& t) { return std::tie(t.unattended, t.permissions); }
NORBE_FIELDS(AM::Rejected, "rejected", "Rejected", 0, "reason")
auto FieldsOf<AM::Rejected>::tie(AM::Rejected& t) { return std::tie(t.reason); }
// Unit variant; its whole wire form is {"type":"password_required"}.
NORBE_UNIT(AM::PasswordRequired, "password_required", "PasswordRequired")

#undef NORBE_FIELDS
#undef NORBE_UNIT

// ---- writing

void write_value(std::string& out, const CertFingerprint& f) { write_value(out, f.bytes); }
// The base64 text is placed between quotes directly, not through write_string's escaping; the
// 32-byte read_value overload reads it back through read::bytes32.
void write_value(std::string& out, const std::array<uint8_t, 32>& bytes) {
  out.push_back('"');
  out += base64_encode(bytes);
  out.push_back('"');
}
// An object with major then minor, both written by std::to_string, e.g. {"major":1,"minor":4}; it
// is read back through ProtocolVersion::deserialize.
void write_value(std::string& out, const ProtocolVersion& v) {
  out += "{\"major\":" + std::to_string(v.major) + ",\"minor\":" + std::to_string(v.minor) + "}";
}
void write_value(std::string& out, const Permissions& p) { json::write_to(out, p.to_json()); }
void write_value(std::string& out, RejectReason r) { json::write_string(out, json_text(r)); }
void write_value(std::string& out, ErrorCode c) { json::write_string(out, json_text(c)); }
// A JSON array of escaped strings with commas only between items; an empty list is written as [].
void write_value(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, list[i]);
  }
  out.push_back(']');
}
// An empty optional is still written as a member, with the value null, which read_value below
// turns back into an empty optional.
void write_value(std::string& out, const std::optional<std::string>& s) {
  if (s) json::write_string(out, *s);
  else out += "null";
}

// ---- debug

std::string debug_value(const std::string& s) { return json::debug_quote(s); }
// These types provide their own debug text; plain strings are quoted by json::debug_quote.
std::string debug_value(const SessionId& s) { return s.fmt_debug(); }
std::string debug_value(HostId id) { return id.fmt_debug(); }
std::string debug_value(uint32_t n) { return std::to_string(n); }
std::string debug_value(bool b) { return b ? "true" : "false"; }
std::string debug_value(const CertFingerprint& f) { return f.fmt_debug(); }
// Decimal bytes, e.g. bytes 1, 2, 255 give "[1, 2, 255]", unlike the base64 wire form.
std::string debug_value(const std::array<uint8_t, 32>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
std::string debug_value(const ProtocolVersion& v) { return v.fmt_debug(); }
std::string debug_value(const Permissions& p) { return p.fmt_debug(); }
std::string debug_value(RejectReason r) { return std::string(fmt_debug(r)); }
std::string debug_value(ErrorCode c) { return std::string(fmt_debug(c)); }
// Quoted items joined by ", ", e.g. ["a", "b"]; an empty list gives [].
std::string debug_value(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quote(list[i]);
  }
  return out + "]";
}
// Some("x") or None, so the debug form tells an absent value from an empty string.
std::string debug_value(const std::optional<std::string>& s) {
  return s ? "Some(" + json::debug_quote(*s) + ")" : std::string("None");
}
// Overload resolution picks this over the generic masked_value template for optional strings; it
// hides the content but still shows whether a value was present.
std::string masked_value(const std::optional<std::string>& s) { return s ? "Some(<redacted>)" : "None"; }

// ---- reading field values

namespace {
// Moves a reader's success value into out; on failure out keeps its old value and the error passes
// on unchanged, with no position added.
template <class T, class R>
Result<void> assign(T& out, R&& r) {
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}
}  // namespace

Result<void> read_value(std::string& out, const json::Value& v) { return assign(out, read::string(v)); }
// A session id is any JSON string; a host id must pass read::u32.
Result<void> read_value(SessionId& out, const json::Value& v) { return assign(out.value, read::string(v)); }
Result<void> read_value(HostId& out, const json::Value& v) { return assign(out.value, read::u32(v)); }
Result<void> read_value(uint32_t& out, const json::Value& v) { return assign(out, read::u32(v)); }
Result<void> read_value(bool& out, const json::Value& v) { return assign(out, read::boolean(v)); }
Result<void> read_value(CertFingerprint& out, const json::Value& v) {
  return assign(out, CertFingerprint::deserialize(v));
}
Result<void> read_value(std::array<uint8_t, 32>& out, const json::Value& v) { return assign(out, read::bytes32(v)); }
Result<void> read_value(ProtocolVersion& out, const json::Value& v) {
  return assign(out, ProtocolVersion::deserialize(v));
}
Result<void> read_value(Permissions& out, const json::Value& v) { return assign(out, Permissions::deserialize(v)); }
Result<void> read_value(RejectReason& out, const json::Value& v) { return assign(out, deserialize_reject_reason(v)); }
Result<void> read_value(ErrorCode& out, const json::Value& v) { return assign(out, deserialize_error_code(v)); }
Result<void> read_value(std::vector<std::string>& out, const json::Value& v) {
  return assign(out, read::string_list(v));
}
// null clears the optional and any other value must be a string. A missing member leaves the
// value-initialised empty optional, because read_struct marks optional fields as allowed to be
// absent.
Result<void> read_value(std::optional<std::string>& out, const json::Value& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return assign(out, read::string(v));
}

// ---- first reading step

namespace {
// Formats the list for refusals, e.g. {"text", "image_png"} gives "`text`, `image_png`".
std::string one_of(std::span<const std::string_view> tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += tags[i];
    out += "`";
  }
  return out;
}
}  // namespace

// Skips blanks, then requires a JSON string; another scalar is read first by invalid_type_here, so
// its own syntax errors win. The string is matched in order and the first equal tag gives the
// index, e.g. "lookup" among ClientMessage's tags gives 2. An unknown tag is reported at its
// closing quote, the last byte read.
Result<size_t> read_tag(json::detail::Reader& r, std::span<const std::string_view> tags) {
  const int c = r.peek_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.invalid_type_here("variant identifier");
  r.eat();
  auto s = r.parse_string();
  if (!s) return std::move(s).error();
  for (size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == *s) return i;
  return r.error("unknown variant `" + *s + "`, expected one of " + one_of(tags));
}

namespace {
// The members of an object with a "type" member naming one of `tags`, in
// input order. `on_tag` runs as soon as the tag is read; `on_member` gets
// every other key (its colon still unread) and the tag if seen yet.
template <class OnTag, class OnMember>
Result<size_t> walk_tagged_object(json::detail::Reader& r, std::span<const std::string_view> tags, OnTag&& on_tag,
                                  OnMember&& on_member) {
  // Callers have already checked that '{' is next, so enter() counts the nesting level before the
  // brace is eaten; the matching leave() below runs only when the whole object succeeds.
  if (auto e = r.enter(); !e) return std::move(e).error();
  r.eat();
  std::optional<size_t> tag;
  bool first = true;
  while (true) {
    auto more = r.has_next_key(first);
    if (!more) return std::move(more).error();
    if (!*more) break;
    // has_next_key has left the opening quote next, so it is eaten before parse_string.
    r.eat();
    auto key = r.parse_string();
    if (!key) return std::move(key).error();
    // "type" never reaches on_member; a second one is refused at its key, before its colon is
    // read.
    if (*key == "type") {
      if (tag) return r.error("duplicate field `type`");
      if (auto e = r.parse_colon(); !e) return std::move(e).error();
      auto t = read_tag(r, tags);
      if (!t) return std::move(t).error();
      tag = *t;
      if (auto e = on_tag(*tag); !e) return std::move(e).error();
      continue;
    }
    // on_member must read the colon and the value itself; tag is still empty when "type" comes
    // later in the object.
    if (auto e = on_member(std::move(*key), tag); !e) return std::move(e).error();
  }
  if (auto e = r.end_object(); !e) return std::move(e).error();
  r.leave();
  // Checked after the closing brace, so a missing tag is reported past the whole object.
  if (!tag) return r.error("missing field `type`");
  return *tag;
}
}  // namespace

// In the object form every member except "type" is parsed and kept in input order, duplicates
// included, so read_struct can check them later. In the array form the first element is the tag
// and the rest are kept positionally, e.g. ["offer","s1","v=0"] for ClientMessage gives tag 4 and
// rest ["s1","v=0"]. Anything else is an invalid type described by expecting.
Result<Tagged> read_internally_tagged(json::detail::Reader& r, std::span<const std::string_view> tags,
                                      std::string_view expecting) {
  const int c = r.peek_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c == '{') {
    json::Value::Object kept;
    // The tag callback does nothing here, because the kept members are only interpreted after the
    // whole object has been read.
    auto tag = walk_tagged_object(
        r, tags, [](size_t) -> Result<void> { return {}; },
        [&](std::string&& key, std::optional<size_t>) -> Result<void> {
          if (auto e = r.parse_colon(); !e) return std::move(e).error();
          auto v = r.parse_value(true);
          if (!v) return std::move(v).error();
          kept.emplace_back(std::move(key), std::move(*v));
          return {};
        });
    if (!tag) return std::move(tag).error();
    return Tagged{*tag, json::Value::object(std::move(kept))};
  }
  if (c == '[') {
    if (auto e = r.enter(); !e) return std::move(e).error();
    r.eat();
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return std::move(more).error();
    // An empty array has no tag; end_array consumes the bracket so the error lands on it.
    if (!*more) {
      if (auto e = r.end_array(); !e) return std::move(e).error();
      return r.error("missing field `type`");
    }
    auto t = read_tag(r, tags);
    if (!t) return std::move(t).error();
    json::Value::Array kept;
    while (true) {
      auto next = r.has_next_element(first);
      if (!next) return std::move(next).error();
      if (!*next) break;
      auto v = r.parse_value(true);
      if (!v) return std::move(v).error();
      kept.push_back(std::move(*v));
    }
    if (auto e = r.end_array(); !e) return std::move(e).error();
    r.leave();
    return Tagged{*t, json::Value::array(std::move(kept))};
  }
  // expecting reads like "internally tagged enum ClientMessage".
  return r.invalid_type_here(expecting);
}

}  // namespace detail

// ---------------------------------------------------------------- ClientMessage

std::string_view ClientMessage::tag() const { return detail::tag_of(value); }
std::string ClientMessage::serialize() const { return detail::write_variant(value); }
std::string ClientMessage::fmt_debug() const { return detail::debug_variant(value); }
Result<ClientMessage> ClientMessage::deserialize(std::string_view text) {
  // The enum name ends up in read_struct's length refusals, e.g. "struct variant
  // ClientMessage::Offer".
  auto v = detail::read_variant<Variant>(text, "ClientMessage");
  if (!v) return std::move(v).error();
  return ClientMessage(std::move(*v));
}

// ---------------------------------------------------------------- ServerMessage

std::string_view ServerMessage::tag() const { return detail::tag_of(value); }
std::string ServerMessage::serialize() const { return detail::write_variant(value); }
std::string ServerMessage::fmt_debug() const { return detail::debug_variant(value); }
Result<ServerMessage> ServerMessage::deserialize(std::string_view text) {
  auto v = detail::read_variant<Variant>(text, "ServerMessage");
  if (!v) return std::move(v).error();
  return ServerMessage(std::move(*v));
}

// Free-function forms that only forward to the member functions.
std::string write(const ClientMessage& m) { return m.serialize(); }
std::string write(const ServerMessage& m) { return m.serialize(); }
Result<ServerMessage> read_server_message(std::string_view text) { return ServerMessage::deserialize(text); }
Result<ClientMessage> read_client_message(std::string_view text) { return ClientMessage::deserialize(text); }
std::string fmt_debug(const ClientMessage& m) { return m.fmt_debug(); }
std::string fmt_debug(const ServerMessage& m) { return m.fmt_debug(); }

// ---------------------------------------------------------------- AuthMessage

std::string_view AuthMessage::tag() const { return detail::tag_of(value); }
std::string AuthMessage::serialize() const { return detail::write_variant(value); }
std::string AuthMessage::fmt_debug() const { return detail::debug_variant(value); }
Result<AuthMessage> AuthMessage::deserialize(std::string_view text) {
  auto v = detail::read_variant<Variant>(text, "AuthMessage");
  if (!v) return std::move(v).error();
  return AuthMessage(std::move(*v));
}

std::string write(const AuthMessage& m) { return m.serialize(); }
Result<AuthMessage> read_auth_message(std::string_view text) { return AuthMessage::deserialize(text); }
std::string fmt_debug(const AuthMessage& m) { return m.fmt_debug(); }

// ---------------------------------------------------------------- ClipMessage

namespace {
// The order must match ClipMessage's variant alternatives: tag() indexes this array with
// value.index(), and the payload readers switch on 0 for text, 1 for image_png and 2 for request.
constexpr std::array<std::string_view, 3> kClipTags = {"text", "image_png", "request"};
constexpr std::string_view kClipExpecting = "adjacently tagged enum ClipMessage";

// The payload of a tag, read straight from the input.
Result<ClipMessage> clip_value_here(json::detail::Reader& r, size_t tag) {
  const int c = r.peek_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  // Tags 0 and 1 both need a JSON string; only image_png decodes it as base64.
  switch (tag) {
    case 0:
    case 1: {
      if (c != '"') return r.invalid_type_here("a string");
      r.eat();
      auto s = r.parse_string();
      if (!s) return std::move(s).error();
      if (tag == 0) return ClipMessage(ClipMessage::Text{std::move(*s)});
      auto bytes = base64_decode(*s);
      if (!bytes) {
        // Reported where reading stopped: past the enclosing object or array
        // when it ends here.
        const int next = r.peek_ws();
        if (next == '}' || next == ']') r.eat();
        return r.error(bytes.error().message());
      }
      return ClipMessage(ClipMessage::ImagePng{std::move(*bytes)});
    }
    default:
      // Only the first byte is checked here; parse_value then reads the literal, so a malformed
      // one such as "nul" fails as a syntax error rather than a type error.
      if (c != 'n') return r.invalid_type_here("unit variant ClipMessage::Request");
      if (auto v = r.parse_value(true); !v) return std::move(v).error();
      return ClipMessage(ClipMessage::Request{});
  }
}

// The payload of a tag from a value read before the tag.
Result<ClipMessage> clip_value_kept(const json::Value& v, size_t tag) {
  // Same rules as clip_value_here, but applied to a value parsed before the tag was known; its
  // errors carry no position until on_tag places them.
  switch (tag) {
    case 0: {
      if (!v.is_string()) return read::invalid_type(v, "a string");
      return ClipMessage(ClipMessage::Text{v.as_string()});
    }
    case 1: {
      if (!v.is_string()) return read::invalid_type(v, "a string");
      auto bytes = base64_decode(v.as_string());
      if (!bytes) return std::move(bytes).error();
      return ClipMessage(ClipMessage::ImagePng{std::move(*bytes)});
    }
    default:
      if (!v.is_null()) return read::invalid_type(v, "unit variant ClipMessage::Request");
      return ClipMessage(ClipMessage::Request{});
  }
}

// The array form needs exactly a tag and then a payload: [] and even ["request"] are refused with
// their counted length, while the object form accepts a request without a value.
Result<ClipMessage> read_clip(json::detail::Reader& r) {
  const int c = r.peek_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c == '[') {
    if (auto e = r.enter(); !e) return std::move(e).error();
    r.eat();
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) {
      if (auto e = r.end_array(); !e) return std::move(e).error();
      return r.error("invalid length 0, expected " + std::string(kClipExpecting));
    }
    auto tag = detail::read_tag(r, kClipTags);
    if (!tag) return std::move(tag).error();
    more = r.has_next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) {
      if (auto e = r.end_array(); !e) return std::move(e).error();
      return r.error("invalid length 1, expected " + std::string(kClipExpecting));
    }
    // The payload is read with the tag already known, so type and base64 errors keep their
    // position; end_array follows it.
    auto msg = clip_value_here(r, *tag);
    if (!msg) return msg;
    if (auto e = r.end_array(); !e) return std::move(e).error();
    r.leave();
    return msg;
  }
  if (c != '{') return r.invalid_type_here(kClipExpecting);
  std::optional<json::Value> kept;  // "value" seen before "type"
  std::optional<ClipMessage> msg;
  // Set on both paths, so a second "value" is still refused after the first one has been converted
  // and kept has been reset.
  bool have_value = false;
  // Converts a payload that came before the tag, e.g. a kept string in
  // {"value":"...","type":"image_png"} is decoded here once tag 1 is read; its error is placed at
  // the reader's position.
  auto on_tag = [&](size_t tag) -> Result<void> {
    if (!kept) return {};
    auto m = clip_value_kept(*kept, tag);
    if (!m) {
      // Reported where reading stopped: past the object's end when it ends here.
      if (r.peek_ws() == '}') r.eat();
      return r.error(m.error().message());
    }
    msg = std::move(*m);
    kept.reset();
    return {};
  };
  // Members other than "value" are checked for well-formedness and dropped. "value" is read
  // straight into msg when the tag is already known, and is otherwise kept as a parsed value until
  // the tag arrives.
  auto on_member = [&](std::string&& key, std::optional<size_t> tag) -> Result<void> {
    if (key != "value") {
      if (auto e = r.parse_colon(); !e) return std::move(e).error();
      return r.ignore_value();
    }
    // Refused at the key, before its colon and value are read.
    if (have_value) return r.error("duplicate field `value`");
    if (auto e = r.parse_colon(); !e) return std::move(e).error();
    have_value = true;
    if (tag) {
      auto m = clip_value_here(r, *tag);
      if (!m) return std::move(m).error();
      msg = std::move(*m);
      return {};
    }
    auto v = r.parse_value(true);
    if (!v) return std::move(v).error();
    kept = std::move(*v);
    return {};
  };
  auto tag = detail::walk_tagged_object(r, kClipTags, on_tag, on_member);
  if (!tag) return std::move(tag).error();
  // One of the two paths has filled msg. A request needs no value, e.g. {"type":"request"}, while
  // {"type":"text"} ends in the missing-field error past the closing brace.
  if (msg) return std::move(*msg);
  if (*tag == 2) return ClipMessage(ClipMessage::Request{});
  return r.error("missing field `value`");
}
}  // namespace

// Relies on kClipTags following the variant order.
std::string_view ClipMessage::tag() const { return kClipTags[value.index()]; }

// Adjacently tagged: {"type":"text","value":"..."}, with image bytes as a base64 string and a
// request as {"type":"request"} with no value member, a form read_clip accepts.
std::string ClipMessage::serialize() const {
  std::string out = "{\"type\":";
  json::write_string(out, tag());
  if (const auto* t = std::get_if<Text>(&value)) {
    out += ",\"value\":";
    json::write_string(out, t->text);
  } else if (const auto* p = std::get_if<ImagePng>(&value)) {
    out += ",\"value\":\"";
    out += base64_encode(p->png);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Unlike the signaling messages, payload failures here are also placed at a reader position; end()
// then refuses anything but blanks after the value.
Result<ClipMessage> ClipMessage::deserialize(std::string_view text) {
  json::detail::Reader r(text);
  auto msg = read_clip(r);
  if (!msg) return msg;
  if (auto e = r.end(); !e) return std::move(e).error();
  return msg;
}

std::string write(const ClipMessage& m) { return m.serialize(); }
Result<ClipMessage> read_clip_message(std::string_view text) { return ClipMessage::deserialize(text); }

}  // namespace norbe::transport
