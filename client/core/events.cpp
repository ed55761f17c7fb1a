/*
 * Renders the session Status as compact JSON by hand and emits it on the status event. The three
 * emitters differ only in what happens to a failed emit: it is returned, logged, or ignored.
 */
#include "client/core/events.hpp"

#include "base/log/log.hpp"

namespace norbe::client {

std::string_view Status::kind() const {
  struct V {
    std::string_view operator()(const Idle&) const { return "idle"; }
    std::string_view operator()(const Connecting&) const { return "connecting"; }
    std::string_view operator()(const Connected&) const { return "connected"; }
    std::string_view operator()(const Error&) const { return "error"; }
    std::string_view operator()(const Closed&) const { return "closed"; }
  };
  return std::visit(V{}, value);
}

std::string Status::to_json() const {
  // Example: Status::error("x") yields {"kind":"error","message":"x"}; idle, connecting and closed
  // yield only the kind field.
  std::string out = "{\"kind\":";
  out += json::quote(kind());
  if (const auto* c = std::get_if<Connected>(&value)) {
    out += ",\"permissions\":";
    out += json::write(c->permissions);
    out += ",\"unattended\":";
    out += c->unattended ? "true" : "false";
  } else if (const auto* e = std::get_if<Error>(&value)) {
    out += ",\"message\":";
    out += json::quote(e->message);
  }
  out += '}';
  return out;
}

Result<void> emit_status_event(AppHandle& app, const Status& status) {
  return app.emit(STATUS_EVENT, status.to_json());
}

void emit_status(AppHandle& app, Status status) {
  auto r = emit_status_event(app, status);
  if (!r) log::warn(LOG_TARGET, "emit status failed", {{"error", r.error().message()}});
}

// The result is discarded, so a failed first emit is neither logged nor reported.
void emit_initial_status(AppHandle& app) { (void)emit_status_event(app, Status::idle()); }

}  // namespace norbe::client
