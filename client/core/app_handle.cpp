/*
 * Writes a line to the local log, then emits it to the page as a JSON string; a failed emit is
 * only warned about.
 */
#include "client/core/app_handle.hpp"

#include "base/log/log.hpp"

namespace norbe::client {

void emit_log(AppHandle& app, std::string line) {
  log::info(LOG_TARGET, line);
  auto r = app.emit(LOG_EVENT, json::quote(line));
  if (!r) log::warn(LOG_TARGET, "emit log failed", {{"error", r.error().message()}});
}

}  // namespace norbe::client
