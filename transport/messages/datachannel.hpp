#pragma once
// Messages on the "auth" and "clip" data channels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "transport/messages/types.hpp"
#include "base/runtime/error.hpp"

namespace norbe::transport {

// "auth": the viewer's client_hello and the host's one reply; tagged by "type".
struct AuthMessage {
  struct ClientHello {
    CertFingerprint client_cert_fingerprint;
    std::string client_device_name;
    std::optional<std::string> password_hash;  // the password as typed; never shown
    bool operator==(const ClientHello&) const = default;
  };
  struct Accepted {
    bool unattended = false;
    Permissions permissions;
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    RejectReason reason = RejectReason::BadPassword;
    bool operator==(const Rejected&) const = default;
  };
  struct PasswordRequired {
    bool operator==(const PasswordRequired&) const = default;
  };
  using Variant = std::variant<ClientHello, Accepted, Rejected, PasswordRequired>;

  Variant value;

  AuthMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, AuthMessage>)AuthMessage(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view tag() const;
  std::string serialize() const;
  // Rejected { reason: BadPassword }; a password shows as Some(<redacted>).
  std::string fmt_debug() const;
  static Result<AuthMessage> deserialize(std::string_view text);
  bool operator==(const AuthMessage&) const = default;
};

// "clip": "type" holds the tag, "value" the payload.
struct ClipMessage {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImagePng {
    std::vector<uint8_t> png;  // base64 on the wire
    bool operator==(const ImagePng&) const = default;
  };
  struct Request {
    bool operator==(const Request&) const = default;
  };
  using Variant = std::variant<Text, ImagePng, Request>;

  Variant value;

  ClipMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ClipMessage>)ClipMessage(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view tag() const;
  std::string serialize() const;
  // Every refusal ends in " at line {} column {}".
  static Result<ClipMessage> deserialize(std::string_view text);
  bool operator==(const ClipMessage&) const = default;
};

std::string write(const AuthMessage& m);
std::string write(const ClipMessage& m);
Result<AuthMessage> read_auth_message(std::string_view text);
Result<ClipMessage> read_clip_message(std::string_view text);
std::string fmt_debug(const AuthMessage& m);

}  // namespace norbe::transport
