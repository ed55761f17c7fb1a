/*
 * Implements the message value types declared in the header: host IDs, fingerprints, protocol
 * versions, permissions and two unit enumerations, plus the shared field readers in read. Each
 * reader checks the JSON type first and returns Error values whose texts follow one fixed wording
 * ("invalid type: ...", "invalid value: ...", "missing field ..."). Record types decode through
 * detail::read_record, which takes a name table and a per-field callback. Name tables are indexed
 * by field or enum position, so their order must match the declarations.
 */
#include "transport/messages/types.hpp"

#include <limits>

#include "transport/messages/utf8.hpp"

#include "transport/messages/base64.hpp"
#include "transport/messages/record.hpp"

namespace norbe::transport {

// ---------------------------------------------------------------- HostId

std::string_view fmt(HostIdError e) {
  switch (e) {
    case HostIdError::WrongLength: return "host ID must be exactly 9 digits";
    case HostIdError::NotDigits: return "host ID must contain only digits and spaces";
  }
  // Reached only for a value outside the two enumerators.
  return "invalid host ID";
}

std::string HostId::fmt() const {
  // Example: 42 gives "42", which is padded with seven zeros to "000000042". Values of ten digits
  // are left unchanged.
  std::string digits = std::to_string(value);
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  return digits;
}

std::string HostId::fmt_debug() const { return "HostId(" + std::to_string(value) + ")"; }

namespace {
// The characters with the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::variant<HostId, HostIdError> HostId::parse_detailed(std::string_view text) {
  // Only nine bytes can succeed, so nothing longer needs to be kept.
  char kept[10];
  // n counts every byte that is not white space, including bytes past the nine-byte buffer, so an
  // over-long input is still measured exactly for the length check.
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const utf8::Step step = utf8::decode(text, i);
    const size_t len = step.length;
    // An ill-formed sequence is never white space, whatever it would spell.
    if (!step.valid || !is_white_space(step.code_point)) {
      // Bytes are copied one at a time, so a multi-byte letter adds several to the count. Example:
      // "1234567" plus a two-byte letter makes n = 9 and fails the digit check, not the length
      // check.
      for (size_t k = 0; k < len; ++k) {
        if (n < sizeof kept) kept[n] = text[i + k];
        ++n;
      }
    }
    i += len;
  }
  // The length is checked before the digits, so "12" gives WrongLength and "12345678x" gives
  // NotDigits.
  if (n != 9) return HostIdError::WrongLength;
  uint32_t value = 0;
  // Nine decimal digits are at most 999999999, which fits in uint32_t, so the accumulation cannot
  // overflow.
  for (size_t k = 0; k < 9; ++k) {
    if (kept[k] < '0' || kept[k] > '9') return HostIdError::NotDigits;
    value = value * 10 + static_cast<uint32_t>(kept[k] - '0');
  }
  return HostId{value};
}

Result<HostId> HostId::parse(std::string_view text) {
  auto r = parse_detailed(text);
  // Converts the enum into its display text so callers get a plain Error.
  if (auto* e = std::get_if<HostIdError>(&r)) return Error(std::string(transport::fmt(*e)));
  return std::get<HostId>(r);
}

// Writes the bare number with no padding, unlike fmt; 42 becomes "host_id":42.
void write_host_id_field(std::string& out, HostId id, bool first) {
  if (!first) out.push_back(',');
  out += "\"host_id\":";
  out += std::to_string(id.value);
}

// ---------------------------------------------------------------- SessionId

std::string SessionId::fmt_debug() const { return "SessionId(" + json::debug_quote(value) + ")"; }

// ---------------------------------------------------------------- CertFingerprint

std::string CertFingerprint::to_base64() const { return base64_encode(bytes); }

std::string CertFingerprint::fmt() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(95);
  // Each byte becomes two hex characters, high nibble first, and every byte after the first is
  // preceded by ':'. 32 bytes give 64 characters plus 31 separators, which is the 95 reserved
  // above.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string CertFingerprint::fmt_debug() const {
  std::string out = "CertFingerprint([";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "])";
}

Result<CertFingerprint> CertFingerprint::deserialize(const json::Value& v) {
  auto b = read::bytes32(v);
  // Errors from bytes32 pass through unchanged: a type error, a base64 decoder message, or
  // "expected 32 bytes".
  if (!b) return std::move(b).error();
  return CertFingerprint{*b};
}

void write_fingerprint_field(std::string& out, std::string_view key, std::span<const uint8_t, 32> bytes, bool first) {
  if (!first) out.push_back(',');
  // The key is written through the JSON string writer; the base64 text is placed between quotes as
  // it is.
  json::write_string(out, key);
  out.push_back(':');
  out.push_back('"');
  out += base64_encode(bytes);
  out.push_back('"');
}

// ---------------------------------------------------------------- plain readers

namespace read {

Error invalid_type(const json::Value& found, std::string_view expected) {
  // Example: the number 5 read as a string gives "invalid type: integer `5`, expected a string".
  return Error("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

Result<std::string> string(const json::Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

Result<bool> boolean(const json::Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

namespace {
// Only a U64 number no greater than max is accepted; for u16, 70000 exceeds 65535 and is refused
// as an invalid value. An I64 number is refused as an invalid value too, as -1 is in the tests. A
// float, and every non-number, falls through to an invalid-type error.
Result<uint64_t> unsigned_in(const json::Value& v, uint64_t max, std::string_view name) {
  if (v.is_number()) {
    switch (v.number_kind()) {
      case json::Value::NumberKind::U64:
        if (v.as_u64() <= max) return v.as_u64();
        return Error("invalid value: integer `" + std::to_string(v.as_u64()) + "`, expected " + std::string(name));
      case json::Value::NumberKind::I64:
        return Error("invalid value: integer `" + std::to_string(v.as_i64()) + "`, expected " + std::string(name));
      case json::Value::NumberKind::F64: break;
    }
  }
  return invalid_type(v, name);
}
}  // namespace

Result<uint16_t> u16(const json::Value& v) {
  auto r = unsigned_in(v, std::numeric_limits<uint16_t>::max(), "u16");
  if (!r) return std::move(r).error();
  // unsigned_in has already checked the value against the uint16_t maximum, so this narrowing
  // keeps it unchanged.
  return static_cast<uint16_t>(*r);
}

Result<uint32_t> u32(const json::Value& v) {
  auto r = unsigned_in(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return std::move(r).error();
  return static_cast<uint32_t>(*r);
}

// Stops at the first element that is not a string; the error then describes that element, not the
// array.
Result<std::vector<std::string>> string_list(const json::Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.as_string());
  }
  return out;
}

Result<std::array<uint8_t, 32>> bytes32(const json::Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  auto decoded = base64_decode(v.as_string());
  if (!decoded) return std::move(decoded).error();
  // The length is checked only after decoding succeeds: correct padding that decodes to 31 or 36
  // bytes still fails here.
  if (decoded->size() != 32) return Error("expected 32 bytes");
  std::array<uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace read

// ---------------------------------------------------------------- ProtocolVersion

std::string ProtocolVersion::fmt_debug() const {
  return "ProtocolVersion { major: " + std::to_string(major) + ", minor: " + std::to_string(minor) + " }";
}

json::Value ProtocolVersion::to_json() const {
  // The object keeps insertion order, which gives {"major":1,"minor":0}.
  json::Value v = json::Value::object();
  v.set("major", major);
  v.set("minor", minor);
  return v;
}

Result<ProtocolVersion> ProtocolVersion::deserialize(const json::Value& v) {
  // Only objects and arrays reach read_record; anything else is refused with the struct name.
  // read_record calls the callback with each field's position in kNames.
  if (!v.is_object() && !v.is_array()) return read::invalid_type(v, "struct ProtocolVersion");
  static constexpr std::string_view kNames[] = {"major", "minor"};
  ProtocolVersion out;
  auto r = detail::read_record(v, kNames, 0, "struct ProtocolVersion",
                               [&](size_t i, const json::Value& f) -> Result<void> {
                                 auto n = read::u16(f);
                                 if (!n) return std::move(n).error();
                                 (i == 0 ? out.major : out.minor) = *n;
                                 return {};
                               });
  if (!r) return std::move(r).error();
  return out;
}

// ---------------------------------------------------------------- Permissions

namespace {
// The position of each name is the field index used by permission_field, parse_field and the array
// form of deserialize.
constexpr std::string_view kPermissionNames[] = {"view", "control", "clipboard", "files", "audio", "unattended"};

// Any index of 5 or more maps to unattended; the callers here pass only 0 to 5.
bool& permission_field(Permissions& p, size_t i) {
  switch (i) {
    case 0: return p.view;
    case 1: return p.control;
    case 2: return p.clipboard;
    case 3: return p.files;
    case 4: return p.audio;
    default: return p.unattended;
  }
}
}  // namespace

int Permissions::parse_field(std::string_view key) {
  for (size_t i = 0; i < std::size(kPermissionNames); ++i)
    if (kPermissionNames[i] == key) return static_cast<int>(i);
  return -1;
}

json::Value Permissions::serialize() const {
  json::Value v = json::Value::sorted_object();
  // permission_field returns a non-const reference, so it is called on a copy to keep this method
  // const.
  Permissions copy = *this;
  for (size_t i = 0; i < std::size(kPermissionNames); ++i)
    v.set(std::string(kPermissionNames[i]), permission_field(copy, i));
  return v;
}

json::Value Permissions::to_json() const {
  // A plain object keeps insertion order, which here is declaration order.
  json::Value v = json::Value::object();
  Permissions copy = *this;
  for (size_t i = 0; i < std::size(kPermissionNames); ++i)
    v.set(std::string(kPermissionNames[i]), permission_field(copy, i));
  return v;
}

std::string Permissions::fmt_debug() const {
  std::string out = "Permissions { ";
  Permissions copy = *this;
  for (size_t i = 0; i < std::size(kPermissionNames); ++i) {
    if (i) out += ", ";
    out += kPermissionNames[i];
    out += permission_field(copy, i) ? ": true" : ": false";
  }
  return out + " }";
}

// Every decoded value must be a JSON boolean; a value such as 1 is refused as an integer.
Result<Permissions> Permissions::deserialize(const json::Value& v) {
  if (!v.is_object() && !v.is_array()) return read::invalid_type(v, "struct Permissions");
  Permissions out;
  auto r = detail::read_record(v, kPermissionNames, 0, "struct Permissions",
                               [&](size_t i, const json::Value& f) -> Result<void> {
                                 auto b = read::boolean(f);
                                 if (!b) return std::move(b).error();
                                 permission_field(out, i) = *b;
                                 return {};
                               });
  if (!r) return std::move(r).error();
  return out;
}

// ---------------------------------------------------------------- enumerations

namespace {
// Each table is indexed by the enum's underlying value, so entries must follow the enum
// declaration order. The text tables also set the order of the names listed in unknown-variant
// errors.
constexpr std::string_view kRejectTexts[] = {"bad_password", "user_declined", "rate_limited", "revoked",
                                             "version_mismatch"};
constexpr std::string_view kRejectNames[] = {"BadPassword", "UserDeclined", "RateLimited", "Revoked",
                                             "VersionMismatch"};
constexpr std::string_view kErrorTexts[] = {"bad_message", "unauthorized", "version_mismatch",
                                            "id_taken",    "rate_limited", "internal"};
constexpr std::string_view kErrorNames[] = {"BadMessage", "Unauthorized", "VersionMismatch",
                                            "IdTaken",    "RateLimited",  "Internal"};

// Example: {"a","b"} becomes "`a`, `b`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// The match is exact and case-sensitive, so "Revoked" is refused even though "revoked" is
// accepted.
Result<size_t> variant_index(std::string_view text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return Error("unknown variant `" + std::string(text) + "`, expected one of " + one_of(names));
}

// A unit enumeration: "name", or {"name":null} / {"name":{}}.
Result<size_t> read_unit_enum(const json::Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return variant_index(v.as_string(), names);
  if (!v.is_object()) return read::invalid_type(v, "string or map");
  // An empty map, or a map with two or more keys, is refused before any name is looked up.
  if (v.size() != 1) return Error("invalid value: map, expected map with a single key");
  const json::Member& m = v.as_object().front();
  auto index = variant_index(m.first, names);
  // Hands back the unknown-variant error unchanged.
  if (!index) return index;
  // Only null or an empty object counts as a unit payload; 1 or {"a":1} give an invalid-type error
  // expecting "unit".
  if (!m.second.is_null() && !(m.second.is_object() && m.second.size() == 0))
    return read::invalid_type(m.second, "unit");
  return index;
}
}  // namespace

// Indexes the tables directly by the enum value; there is no range check.
std::string_view json_text(RejectReason r) { return kRejectTexts[static_cast<size_t>(r)]; }
std::string_view fmt_debug(RejectReason r) { return kRejectNames[static_cast<size_t>(r)]; }
std::string_view json_text(ErrorCode c) { return kErrorTexts[static_cast<size_t>(c)]; }
std::string_view fmt_debug(ErrorCode c) { return kErrorNames[static_cast<size_t>(c)]; }

Result<RejectReason> deserialize_reject_reason(const json::Value& v) {
  auto i = read_unit_enum(v, kRejectTexts);
  if (!i) return std::move(i).error();
  // The index comes from kRejectTexts, so it is always a valid RejectReason as long as that table
  // follows the enum order.
  return static_cast<RejectReason>(*i);
}

Result<ErrorCode> deserialize_error_code(const json::Value& v) {
  auto i = read_unit_enum(v, kErrorTexts);
  if (!i) return std::move(i).error();
  return static_cast<ErrorCode>(*i);
}

}  // namespace norbe::transport
