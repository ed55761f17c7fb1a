#pragma once
// The shell's own state, shared by the files of the bridge: each concept
// (app handle, events, command dispatch, window) defines its part of it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/shell/bridge/event_bus.hpp"
#include "client/shell/bridge/plugin_router.hpp"
#include "client/shell/bridge/shell.hpp"

namespace norbe::shell {

inline constexpr std::string_view kTarget = "norbe_client";

// Runs a callable on the default main context: the window's thread.
inline void on_main(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

struct Shell::Impl : client::AppHandle, std::enable_shared_from_this<Shell::Impl> {
  // Fixed once built.
  ApplicationContext ctx;
  PluginRouter plugin_router;
  std::shared_ptr<client::SessionState> state_value;
  CommandHandler handler;
  ReadyHook ready;
  ShellOptions options;

  EventBus events;

  // The window's thread only.
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool ready_ran = false;
  bool running = false;
  int exit_status = 0;
  std::string start_uri;
  gint64 crash_window_start = 0;
  int crashes = 0;

  std::mutex clipboard_mu;
  std::shared_ptr<client::SystemClipboard> clipboard;

  // The app handle (app_handle.cpp).
  Result<void> emit(std::string_view event, std::string payload_json) override;
  client::SessionState& state() override;
  std::shared_ptr<client::VideoChannel> resolve_channel(const json::Value& arg) override;
  std::shared_ptr<client::SystemClipboard> system_clipboard() override;

  // Delivery of the queued events to the page (event_bus.cpp).
  void schedule_event_flush();
  void flush_events();

  // Commands from the page (command_dispatch.cpp).
  void accept_commands(WebKitUserContentManager* content);
  void on_command(JSCValue* value, WebKitScriptMessageReply* reply);

  // The window and its web view (window.cpp).
  Result<void> open_window();
};

}  // namespace norbe::shell
