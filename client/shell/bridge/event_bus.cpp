/*
 * Keeps the page's event subscriptions and turns emitted events into one JavaScript delivery
 * script per event-loop turn. emit appends a dispatch call per listener to a pending script and
 * reports whether a flush must be scheduled. schedule_event_flush posts an idle callback on the
 * window's thread, and flush_events takes the whole script and evaluates it in the view. listen
 * and unlisten serve the page's event plugin and share one mutex with the emitters. forget_page
 * and close drop page state or stop emission altogether.
 */
#include "client/shell/bridge/event_bus.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <utility>

#include "client/shell/bridge/shell_impl.hpp"

namespace norbe::shell {
namespace {

// "frame:ready" and "a/b_c-1" pass, while "frame ready" or an empty name fail.
bool valid_event_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

Result<bool> EventBus::emit(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(mu_);
  // After close, emitting fails even while listeners remain registered.
  if (!open_) return Error("the window is closed");
  auto it = listeners_.find(std::string(event));
  // With no listeners, nothing is queued and false means no flush is needed.
  if (it == listeners_.end() || it->second.empty()) return false;
  const std::string body = json::write(payload);
  for (const Listener& l : it->second) {
    // The payload is serialized once and repeated in one dispatch line per listener, each line
    // carrying that listener's handler and id.
    pending_script_ += "window.__NORBE__._dispatch(" + std::to_string(l.handler) + ",{\"event\":" + json::quote(event) +
                       ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + body + "});\n";
  }
  // True only for the first emit since the last take_script. Three emits between flushes return
  // true, false, false, so one idle callback delivers all three.
  return !std::exchange(flush_pending_, true);
}

void EventBus::listen(const json::Value& args, const Respond& respond) {
  const char* cmd = "plugin:event|listen";
  auto ev = string_arg(args, cmd, "event");
  if (!ev) return respond(false, ev.error().message());
  if (!valid_event_name(*ev))
    return respond(false,
                   argument_error(cmd, "event",
                                  "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  const json::Value* handler_id = args.find("handler");
  if (!handler_id) return respond(false, missing_argument(cmd, "handler"));
  // The handler id must fit in 32 bits; larger values are refused with a type error.
  if (!handler_id->is_u64() || handler_id->as_u64() > UINT32_MAX)
    return respond(false, argument_type_error(cmd, "handler", *handler_id, "u32"));
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Listener ids start at 1 and only grow, so an id is never reused within the bus.
    id = next_id_++;
    listeners_[*ev].push_back({id, handler_id->as_u64()});
  }
  respond(true, std::to_string(id));
}

void EventBus::unlisten(const json::Value& args, const Respond& respond) {
  const char* cmd = "plugin:event|unlisten";
  auto ev = string_arg(args, cmd, "event");
  if (!ev) return respond(false, ev.error().message());
  const json::Value* id = args.find("eventId");
  if (!id) return respond(false, missing_argument(cmd, "eventId"));
  if (!id->is_u64()) return respond(false, argument_type_error(cmd, "eventId", *id, "u32"));
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(*ev);
    // Only the matching id under that event is removed. An unknown event or id still answers null.
    if (it != listeners_.end()) std::erase_if(it->second, [&](const Listener& l) { return l.id == id->as_u64(); });
  }
  respond(true, "null");
}

std::string EventBus::take_script() {
  std::lock_guard lock(mu_);
  // Clearing the flag here makes the next emit ask for a new flush.
  flush_pending_ = false;
  return std::exchange(pending_script_, {});
}

void EventBus::forget_page() {
  std::lock_guard lock(mu_);
  listeners_.clear();
  pending_script_.clear();
}

void EventBus::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

// The deliveries run on the window's thread, batched: one script per turn of
// the event loop, however many events were emitted meanwhile.
void Shell::Impl::schedule_event_flush() {
  // The weak pointer lives on the heap for the idle source. The destroy notify deletes it after
  // the callback has run once.
  auto* weak = new std::weak_ptr<Impl>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(d)->lock()) self->flush_events();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
}

void Shell::Impl::flush_events() {
  const std::string js = events.take_script();
  // With no view the taken script is dropped, not kept for later.
  if (js.empty() || !view) return;
  // The evaluation's result is not awaited; the URI only names the script's source.
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      "app://localhost/__norbe_events", nullptr, nullptr, nullptr);
}

}  // namespace norbe::shell
