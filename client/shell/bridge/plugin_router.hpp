#pragma once
// The plugin commands: "plugin:<plugin>|<command>", routed to the shell's own
// event plugin or to a plugin the application registered.
#include <map>
#include <string>

#include "client/shell/bridge/shell.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::shell {

class EventBus;

class PluginRouter {
 public:
  // Refuses a plugin without a name, with a name already taken, or named like a built-in one.
  Result<void> add(Plugin plugin);
  // Runs one plugin command that the permission set allows, on the window's thread.
  void run(const std::string& name, const json::Value& args, GtkWindow* window, EventBus& events,
           const Respond& respond) const;
  // By name.
  const std::map<std::string, Plugin>& plugins() const { return plugins_; }

 private:
  std::map<std::string, Plugin> plugins_;
};

}  // namespace norbe::shell
