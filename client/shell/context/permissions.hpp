#pragma once
// The plugin commands the page may call: the permission vocabulary of every
// plugin and the resolved access table of the window "main".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/context/glob.hpp"

namespace norbe::shell {

// The shell's own name; the app plugin's version query is named after it.
inline constexpr std::string_view SHELL_NAME = "norbe_shell";

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PluginManifest {
  PermissionGroup default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> named_sets;  // empty everywhere
  bool has_global_scope_schema = false;
};

// Where a calling page comes from: the program's own files, or a remote address.
struct CallOrigin {
  bool local = true;
  std::string url;  // remote only
};

struct CommandGrant {
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  bool local = true;
  std::optional<Glob> remote_urls;  // remote grants only
  std::optional<std::size_t> scope;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  // Both empty: no grant refers to a scope.
  std::map<std::size_t, std::vector<std::string>> command_scopes;
  std::vector<std::string> global_scopes;
  bool app_commands_governed = false;
};

class PermissionAuthority {
 public:
  PermissionAuthority(std::map<std::string, PluginManifest> manifests, CommandAccessTable access)
      : manifests_(std::move(manifests)), access_(std::move(access)) {}
  PermissionAuthority(PermissionAuthority&& o) noexcept
      : manifests_(std::move(o.manifests_)), access_(std::move(o.access_)) {}

  // Whether the page may make this call. Names without "plugin:" are
  // application commands and are passed on whatever the tables hold.
  bool allowed(std::string_view command, std::string_view window, std::string_view webview,
               const CallOrigin& origin) const;

  const std::map<std::string, PluginManifest>& manifests() const { return manifests_; }
  const CommandAccessTable& access() const { return access_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, PluginManifest> manifests_;
  CommandAccessTable access_;
};

// The compiled-in tables. A window pattern that does not compile is an error.
Result<std::map<std::string, PluginManifest>> builtin_manifests();
Result<CommandAccessTable> builtin_access_table();

// The commands of one plugin that the window "main" is granted, as listed
// by plugin name ("app", "event", ...) in manifest order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& granted_commands();

}  // namespace norbe::shell
