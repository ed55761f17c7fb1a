#pragma once
// Events to the page: the listeners that the page subscribes through the event
// plugin, and the delivery script of what was emitted since the last flush.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/bridge/shell.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::shell {

// Callable from any thread; one lock guards it all.
class EventBus {
 public:
  // Queues one delivery per listener of `event`; fails once the window is
  // closed. True when no flush was pending, so the caller schedules one.
  Result<bool> emit(std::string_view event, const json::Value& payload);

  // The event plugin's "listen" and "unlisten" commands.
  void listen(const json::Value& args, const Respond& respond);
  void unlisten(const json::Value& args, const Respond& respond);

  // The deliveries queued so far, as one script; the next emit asks for a
  // flush again.
  std::string take_script();
  // A new page, or none: its listeners and undelivered events go with it.
  void forget_page();
  // The window is gone: emitting fails from now on.
  void close();

 private:
  struct Listener {
    std::uint64_t id;
    std::uint64_t handler;
  };

  std::mutex mu_;
  bool open_ = true;
  std::map<std::string, std::vector<Listener>> listeners_;
  std::uint64_t next_id_ = 1;
  std::string pending_script_;
  bool flush_pending_ = false;
};

}  // namespace norbe::shell
