#pragma once
// The two events through which the client reports to the page: the session
// status on "norbe://status" and one log line on "norbe://log".
#include <string>
#include <string_view>
#include <variant>

#include "client/core/app_handle.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::string_view STATUS_EVENT = "norbe://status";
inline constexpr std::string_view LOG_EVENT = "norbe://log";
inline constexpr std::string_view LOG_TARGET = "norbe_client";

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
// Logs the line at INFO, then emits it as "norbe://log"; a failure is logged
// (WARN "emit log failed") and dropped.
void emit_log(AppHandle& app, std::string line);
// The shell's ready hook: emits {"kind":"idle"} once, ignores any failure and
// always reports success.
void emit_initial_status(AppHandle& app);

}  // namespace norbe::client
