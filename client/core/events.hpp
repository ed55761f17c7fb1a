#pragma once
// The session status as the client reports it to the page on "norbe://status"
// (the other page event, the log line, is emit_log in app_handle.hpp).
#include <string>
#include <string_view>
#include <variant>

#include "client/core/app_handle.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::string_view STATUS_EVENT = "norbe://status";

// The session state as the page sees it, tagged by "kind".
struct Status {
  struct Idle {};
  struct Connecting {};
  struct Connected {
    json::Value permissions;  // the generic object of the granted rights
    bool unattended = false;
  };
  struct Error {
    std::string message;
  };
  struct Closed {};
  using Variant = std::variant<Idle, Connecting, Connected, Error, Closed>;

  Variant value;

  static Status idle() { return {Idle{}}; }
  static Status connecting() { return {Connecting{}}; }
  static Status connected(json::Value permissions, bool unattended) {
    return {Connected{std::move(permissions), unattended}};
  }
  static Status error(std::string message) { return {Error{std::move(message)}}; }
  static Status closed() { return {Closed{}}; }

  // "idle", "connecting", "connected", "error" or "closed".
  std::string_view kind() const;
  // Compact JSON object, "kind" first, then the variant's fields in order:
  // {"kind":"connected","permissions":{...},"unattended":false}
  std::string to_json() const;
};

// Emits the status as "norbe://status"; the shell's error on failure.
Result<void> emit_status_event(AppHandle& app, const Status& status);
// Emits the status; a failure is logged (WARN "emit status failed") and dropped.
void emit_status(AppHandle& app, Status status);
// The shell's ready hook: emits {"kind":"idle"} once, ignores any failure and
// always reports success.
void emit_initial_status(AppHandle& app);

}  // namespace norbe::client
