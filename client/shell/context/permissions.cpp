/*
 * Builds the compiled-in permission tables from one static list of plugin commands, and answers
 * whether a page may call a command. granted_commands exposes each plugin's granted names from
 * that list. builtin_manifests turns every command into an allow- and a deny- permission and fills
 * each plugin's default set. builtin_access_table gives each granted command one grant for window
 * "main". PermissionAuthority::allowed checks a call against that access table while holding its
 * mutex.
 */
#include "client/shell/context/permissions.hpp"

namespace norbe::shell {
namespace {

using Names = std::vector<std::string>;

// One plugin's row: the manifest key ("core:window"), the plugin name used in command keys
// ("window"), the commands in its default set, and the rest, which get permissions but no grant.
struct PluginCommands {
  std::string manifest_key;
  std::string plugin;
  Names granted;
  Names not_granted;
};

// Built once on first call; every function below reads this same table, so manifests, grants and
// granted_commands stay in step.
const std::vector<PluginCommands>& plugin_commands() {
  // Kept as written: the families read as the permission lists do.
  // clang-format off
  static const std::vector<PluginCommands> table = {
      {"core:app", "app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        std::string(SHELL_NAME) + "_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu", "menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path", "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", "resources", {"close"}, {}},
      {"core:tray", "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
      {"core:webview", "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window", "window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
      {"dialog", "dialog", {"message", "open", "save"}, {}},
  };
  // clang-format on
  return table;
}

// Permission identifiers use dashes: "set_as_app_menu" becomes "set-as-app-menu".
std::string dashed(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Each command yields two permissions, so a plugin with n commands has 2n entries before aliases;
// core:event's four give eight. Assigning by key means a repeated command overwrites rather than
// adds.
void add_pair(PluginManifest& m, const std::string& command) {
  const std::string id = dashed(command);
  m.permissions["allow-" + id] = {"allow-" + id, {command}, {}};
  m.permissions["deny-" + id] = {"deny-" + id, {}, {command}};
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& granted_commands() {
  static const auto list = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& p : plugin_commands()) out.emplace_back(p.plugin, p.granted);
    return out;
  }();
  return list;
}

Result<std::map<std::string, PluginManifest>> builtin_manifests() {
  std::map<std::string, PluginManifest> out;
  PluginManifest core;
  core.default_set = {"default", "", {}};
  // The "core" manifest holds no permissions; its default set only names the nine core manifests'
  // default sets as "<key>:default", and dialog is not among them.
  for (const char* k : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                        "core:resources", "core:menu", "core:tray"})
    core.default_set.members.push_back(std::string(k) + ":default");
  out["core"] = std::move(core);

  for (const auto& p : plugin_commands()) {
    PluginManifest m;
    m.default_set = {"default", "", {}};
    for (const auto& c : p.granted) add_pair(m, c);
    for (const auto& c : p.not_granted) add_pair(m, c);
    // dialog gets two alias pairs on top of its three commands (6 + 4 = 10 permissions), and its
    // default set is fixed rather than taken from the granted list.
    if (p.plugin == "dialog") {
      // "ask" and "confirm" are message dialogs with other buttons: the same command.
      for (const char* alias : {"ask", "confirm"}) {
        m.permissions[std::string("allow-") + alias] = {std::string("allow-") + alias, {"message"}, {}};
        m.permissions[std::string("deny-") + alias] = {std::string("deny-") + alias, {}, {"message"}};
      }
      m.default_set.members = {"allow-message", "allow-save", "allow-open"};
    } else {
      // Other plugins' default sets are the allow- permission of each granted command, in table
      // order.
      for (const auto& c : p.granted) m.default_set.members.push_back("allow-" + dashed(c));
    }
    out[p.manifest_key] = std::move(m);
  }
  return out;
}

Result<CommandAccessTable> builtin_access_table() {
  CommandAccessTable t;
  for (const auto& p : plugin_commands()) {
    for (const auto& c : p.granted) {
      // One grant per key, its pattern compiled for that grant.
      auto main = Glob::compile("main");
      if (!main) return std::move(main).error();
      CommandGrant g;
      g.windows.push_back(std::move(main.value()));
      // Local only and no webview patterns: the call passes only from the program's own files in a
      // window labelled exactly "main".
      g.local = true;
      // Keys read "plugin:<plugin>|<command>", e.g. "plugin:app|norbe_shell_version". Not-granted
      // commands and the dialog aliases get no key and are therefore refused.
      t.allowed_commands["plugin:" + p.plugin + "|" + c].push_back(std::move(g));
    }
  }
  return t;
}

bool PermissionAuthority::allowed(std::string_view command, std::string_view window, std::string_view webview,
                                  const CallOrigin& origin) const {
  std::lock_guard lock(mu_);
  const std::string key(command);
  // The prefix check is case-sensitive; "plugin:" alone is looked up and not found.
  if (command.substr(0, 7) != "plugin:" && !access_.app_commands_governed) return true;
  // A denial outranks any grant and ignores window, webview and origin.
  if (access_.denied_commands.count(key)) return false;
  auto it = access_.allowed_commands.find(key);
  if (it == access_.allowed_commands.end()) return false;
  for (const CommandGrant& g : it->second) {
    // A grant serves only callers of its own kind, so a remote page is refused by every built-in
    // grant.
    if (g.local != origin.local) continue;
    if (!g.local && !(g.remote_urls && g.remote_urls->matches(origin.url))) continue;
    // Any matching webview or window pattern allows the call; the built-in grants have no webview
    // patterns, so only the window label decides.
    for (const auto& p : g.webviews)
      if (p.matches(webview)) return true;
    for (const auto& p : g.windows)
      if (p.matches(window)) return true;
  }
  return false;
}

}  // namespace norbe::shell
