#pragma once
// Messages exchanged with the signaling server: one JSON object per
// WebSocket text frame, tagged by "type".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "transport/messages/types.hpp"
#include "base/runtime/error.hpp"

namespace norbe::transport {

// What the viewer sends (it builds Lookup, TurnCreds, Offer and Ice).
struct ClientMessage {
  struct Register {
    HostId host_id;
    CertFingerprint fingerprint;
    // No default member initializer: it would hide the default constructor
    // from std::variant while ClientMessage is incomplete. Value-initialise.
    std::array<uint8_t, 32> pubkey;
    ProtocolVersion version;
    bool operator==(const Register&) const = default;
  };
  struct RegisterAnswer {
    std::string challenge_signature;
    bool operator==(const RegisterAnswer&) const = default;
  };
  struct Lookup {
    HostId host_id;
    bool operator==(const Lookup&) const = default;
  };
  struct TurnCreds {
    bool operator==(const TurnCreds&) const = default;
  };
  struct Offer {
    SessionId session;
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    SessionId session;
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Ice {
    SessionId session;
    std::string candidate;
    bool operator==(const Ice&) const = default;
  };
  struct Bye {
    SessionId session;
    bool operator==(const Bye&) const = default;
  };
  using Variant = std::variant<Register, RegisterAnswer, Lookup, TurnCreds, Offer, Answer, Ice, Bye>;

  Variant value;

  ClientMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ClientMessage>)ClientMessage(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view tag() const;   // "lookup"
  std::string serialize() const;  // compact JSON, "type" first
  std::string fmt_debug() const;  // Lookup { host_id: HostId(42) }
  static Result<ClientMessage> deserialize(std::string_view text);
  bool operator==(const ClientMessage&) const = default;
};

// What the server sends.
struct ServerMessage {
  struct RegisterChallenge {
    std::string nonce;
    bool operator==(const RegisterChallenge&) const = default;
  };
  struct Registered {
    HostId host_id;
    bool operator==(const Registered&) const = default;
  };
  struct LookupOk {
    HostId host_id;
    CertFingerprint fingerprint;
    ProtocolVersion version;
    SessionId session;
    bool operator==(const LookupOk&) const = default;
  };
  struct NotFound {
    HostId host_id;
    bool operator==(const NotFound&) const = default;
  };
  struct TurnCreds {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;  // never shown: the debug form masks it
    uint32_t ttl_seconds = 0;
    bool operator==(const TurnCreds&) const = default;
  };
  struct Offer {
    SessionId session;
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    SessionId session;
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Ice {
    SessionId session;
    std::string candidate;
    bool operator==(const Ice&) const = default;
  };
  struct Bye {
    SessionId session;
    bool operator==(const Bye&) const = default;
  };
  struct Error {
    ErrorCode code = ErrorCode::BadMessage;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant =
      std::variant<RegisterChallenge, Registered, LookupOk, NotFound, TurnCreds, Offer, Answer, Ice, Bye, Error>;

  Variant value;

  ServerMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ServerMessage>)ServerMessage(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view tag() const;
  // Compact JSON in the same form (used by test servers).
  std::string serialize() const;
  // Bye { session: SessionId("b7f3e1") }; the TurnCreds credential is masked.
  std::string fmt_debug() const;
  // The text of one frame. Errors found while reading the fields of a known
  // variant carry no position; all others end in " at line {} column {}".
  static Result<ServerMessage> deserialize(std::string_view text);
  bool operator==(const ServerMessage&) const = default;
};

std::string write(const ClientMessage& m);
std::string write(const ServerMessage& m);
Result<ServerMessage> read_server_message(std::string_view text);
Result<ClientMessage> read_client_message(std::string_view text);
std::string fmt_debug(const ClientMessage& m);
std::string fmt_debug(const ServerMessage& m);

}  // namespace norbe::transport
