#pragma once
// The desktop web-view shell on GTK 3 + WebKitGTK: one window built from the
// application context, the page served from the compiled-in files on
// app://localhost/, commands from the page, events and binary channels to it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/app_handle.hpp"
#include "client/core/command_args.hpp"
#include "client/shell/context/app_context.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace norbe::shell {

inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// One answer to the page: ok with a JSON text, or an error text. Callable
// once, from any thread.
using Respond = std::function<void(bool ok, std::string json_or_error)>;

// The application's command handler: false for a name it does not know.
using CommandHandler =
    std::function<bool(std::shared_ptr<client::AppHandle> app, std::string name, json::Value args, Respond respond)>;
// Runs once when the page has loaded.
using ReadyHook = std::function<void(client::AppHandle& app)>;

// A plugin command; runs on the window's thread.
using PluginCommand = std::function<void(GtkWindow* window, const json::Value& args, Respond respond)>;

struct Plugin {
  std::string name;         // "dialog": its commands are "plugin:dialog|<command>"
  std::string page_script;  // added to the page at document start, or empty
  std::map<std::string, PluginCommand> commands;
};

// The native message-dialog plugin: replaces the page's alert and confirm.
Plugin dialog_plugin();

// The shell's texts for an argument a command cannot use.
using client::argument_error;
using client::argument_type_error;
using client::missing_argument;
using client::string_arg;
// The shell's text for a command name nobody handles.
std::string command_not_found(std::string_view command);

struct ShellOptions {
  // Keep no profile on disk (tests).
  bool ephemeral_profile = false;
  // Folder of the web-process extension; empty: "webext" beside the executable.
  std::string web_extension_dir;
};

class Shell;

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  // Refuses a plugin without a name, with a name already taken, or named like a built-in one.
  Result<void> plugin(Plugin plugin);
  void manage(std::shared_ptr<client::SessionState> state);
  void invoke_handler(CommandHandler handler);
  void on_ready(ReadyHook hook);
  void options(ShellOptions options);
  // Opens the windows of the context. Call on the main thread.
  Result<std::unique_ptr<Shell>> build(ApplicationContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Shell {
 public:
  ~Shell();
  // Runs the window event loop until the window closes; the exit status.
  int run();
  // Ends the event loop (from the window's thread).
  void quit();
  std::shared_ptr<client::AppHandle> handle() const;

  // For tests and the benchmark.
  WebKitWebView* web_view() const;
  GtkWindow* window() const;

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  friend class ShellBuilder;
  std::shared_ptr<Impl> impl_;
};

// Folder holding the running executable, from /proc/self/exe.
std::string executable_dir();

}  // namespace norbe::shell
