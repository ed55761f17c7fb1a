/*
 * Keeps the application's plugins in a map keyed by name and routes "plugin:<plugin>|<command>"
 * names to them. add refuses empty, built-in and duplicate names before storing a plugin. run
 * splits the name, sends the event plugin's listen and unlisten to the EventBus, otherwise looks
 * up a registered plugin's command, and answers with an error through respond when nothing
 * matches.
 */
#include "client/shell/bridge/plugin_router.hpp"

#include "client/shell/bridge/event_bus.hpp"

namespace norbe::shell {

Result<void> PluginRouter::add(Plugin p) {
  if (p.name.empty()) return Error("plugin has no name");
  for (const char* builtin : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    if (p.name == builtin) return Error("plugin name `" + p.name + "` is taken by the shell");
  if (plugins_.count(p.name)) return Error("plugin `" + p.name + "` is already registered");
  // The key is copied out first because p itself is moved into the map in the same call.
  std::string name = p.name;
  plugins_.emplace(std::move(name), std::move(p));
  return {};
}

void PluginRouter::run(const std::string& name, const json::Value& args, GtkWindow* window, EventBus& events,
                       const Respond& respond) const {
  const auto bar = name.find('|');
  // Position 7 is just past "plugin:"; for "plugin:dialog|alert" the bar is at 13, so plugin is
  // the 6 characters "dialog" and command is "alert". With no bar, all the rest is the plugin and
  // the command is empty.
  const std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
  if (plugin == "event" && command == "listen") return events.listen(args, respond);
  if (plugin == "event" && command == "unlisten") return events.unlisten(args, respond);
  auto p = plugins_.find(plugin);
  if (p != plugins_.end()) {
    auto c = p->second.commands.find(command);
    if (c != p->second.commands.end()) return c->second(window, args, respond);
  }
  respond(false, "plugin command " + name + " is not available in this shell");
}

}  // namespace norbe::shell
