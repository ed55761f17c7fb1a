#pragma once
// The value types carried by the signaling and data-channel messages, with
// their JSON readers, display and debug texts.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::transport {

enum class HostIdError : uint8_t { WrongLength, NotDigits };
// "host ID must be exactly 9 digits" / "host ID must contain only digits and spaces"
std::string_view fmt(HostIdError e);

// A host's identifier; a JSON number on the wire, shown with nine digits.
struct HostId {
  uint32_t value = 0;

  // Zero-padded to at least nine digits: 42 -> "000000042".
  std::string fmt() const;
  std::string fmt_debug() const;  // HostId(42)
  // The user's text: every Unicode white-space character removed, then
  // exactly nine ASCII digits (counted in bytes).
  static std::variant<HostId, HostIdError> parse_detailed(std::string_view text);
  // The same, the error carrying HostIdError's display text.
  static Result<HostId> parse(std::string_view text);
  bool operator==(const HostId&) const = default;
};

struct SessionId {
  std::string value;
  std::string fmt_debug() const;  // SessionId("s1")
  bool operator==(const SessionId&) const = default;
};

// A SHA-256 certificate fingerprint; 44 characters of padded base64 on the wire.
struct CertFingerprint {
  std::array<uint8_t, 32> bytes{};

  std::string to_base64() const;
  // Lower-case hex pairs joined by ":" (95 characters).
  std::string fmt() const;
  std::string fmt_debug() const;  // CertFingerprint([0, 1, ...])
  static Result<CertFingerprint> deserialize(const json::Value& v);
  bool operator==(const CertFingerprint&) const = default;
};

struct ProtocolVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::string fmt_debug() const;  // ProtocolVersion { major: 1, minor: 0 }
  json::Value to_json() const;    // {"major":1,"minor":0}
  static Result<ProtocolVersion> deserialize(const json::Value& v);
  bool operator==(const ProtocolVersion&) const = default;
};

struct Permissions {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool unattended = false;

  // The field index of a key (0..5), or -1.
  static int parse_field(std::string_view key);
  // A generic object in sorted key order (audio, clipboard, control, files, unattended, view).
  json::Value serialize() const;
  // The form inside messages: declaration order.
  json::Value to_json() const;
  std::string fmt_debug() const;
  static Result<Permissions> deserialize(const json::Value& v);
  bool operator==(const Permissions&) const = default;
};

enum class RejectReason : uint8_t { BadPassword, UserDeclined, RateLimited, Revoked, VersionMismatch };
enum class ErrorCode : uint8_t { BadMessage, Unauthorized, VersionMismatch, IdTaken, RateLimited, Internal };

std::string_view json_text(RejectReason r);  // "bad_password"
std::string_view fmt_debug(RejectReason r);  // BadPassword
std::string_view json_text(ErrorCode c);     // "bad_message"
std::string_view fmt_debug(ErrorCode c);     // BadMessage
Result<RejectReason> deserialize_reject_reason(const json::Value& v);
Result<ErrorCode> deserialize_error_code(const json::Value& v);

// Appends one object member, preceded by "," unless first: "key":"<base64>".
void write_fingerprint_field(std::string& out, std::string_view key, std::span<const uint8_t, 32> bytes, bool first);
// Appends "host_id":N, preceded by "," unless first.
void write_host_id_field(std::string& out, HostId id, bool first);

// Readers of plain field values, with the refusal texts of every message.
namespace read {
Result<std::string> string(const json::Value& v);
Result<bool> boolean(const json::Value& v);
Result<uint16_t> u16(const json::Value& v);
Result<uint32_t> u32(const json::Value& v);
Result<std::vector<std::string>> string_list(const json::Value& v);
Result<std::array<uint8_t, 32>> bytes32(const json::Value& v);
Error invalid_type(const json::Value& found, std::string_view expected);
}  // namespace read

}  // namespace norbe::transport
