#include "client/shell/bridge/shell.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "client/shell/bridge/frame_channel.hpp"
#include "client/shell/bridge/page_scripts.hpp"
#include "base/log/log.hpp"
#if NORBE_SHELL_HAS_GTK_CLIPBOARD
#include "client/clipboard/gtk/gtk_clipboard.hpp"
#endif

namespace norbe::shell {
namespace {

constexpr std::string_view kTarget = "norbe_client";
constexpr const char* kHandlerName = "norbe";

// Runs a callable on the default main context (the window's thread).
void on_main(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// A GPU the web process can render with: a DRM render node it may open.
bool gpu_render_node() {
  for (int n = 128; n < 192; ++n) {
    const std::string path = "/dev/dri/renderD" + std::to_string(n);
    if (access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool embedded_uri(const char* uri) {
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  bool ok = g_strcmp0(g_uri_get_scheme(u), "app") == 0 && g_strcmp0(g_uri_get_host(u), "localhost") == 0 &&
            g_uri_get_port(u) == -1;
  g_uri_unref(u);
  return ok;
}

}  // namespace

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// ---------------------------------------------------------------------------

struct Listener {
  std::uint64_t id;
  std::uint64_t handler;
};

struct Shell::Impl : client::AppHandle, std::enable_shared_from_this<Shell::Impl> {
  ApplicationContext ctx;
  std::map<std::string, Plugin> plugins;
  std::shared_ptr<client::SessionState> state_value;
  CommandHandler handler;
  ReadyHook ready;
  ShellOptions options;

  // Window-thread state.
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool ready_ran = false;
  bool running = false;
  int exit_status = 0;
  std::string start_uri;
  gint64 crash_window_start = 0;
  int crashes = 0;

  // Shared with every thread.
  std::mutex mu;
  bool alive = true;
  std::map<std::string, std::vector<Listener>> listeners;
  std::uint64_t next_event_id = 1;
  std::string pending_js;
  bool flush_scheduled = false;

  ~Impl() override = default;

  // AppHandle -------------------------------------------------------------
  Result<void> emit(std::string_view event, std::string payload_json) override {
    auto payload = json::parse(payload_json);
    if (!payload) return std::move(payload).error().context("invalid event payload");
    std::lock_guard lock(mu);
    if (!alive) return Error("the window is closed");
    auto it = listeners.find(std::string(event));
    if (it == listeners.end() || it->second.empty()) return {};
    const std::string body = json::write(*payload);
    for (const Listener& l : it->second) {
      pending_js += "window.__NORBE__._dispatch(" + std::to_string(l.handler) + ",{\"event\":" +
                    json::quote(event) + ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + body + "});\n";
    }
    schedule_flush_locked();
    return {};
  }

  client::SessionState& state() override {
    if (!state_value) {
      g_error("no shared state is managed by the shell");
    }
    return *state_value;
  }

  std::shared_ptr<client::VideoChannel> resolve_channel(const json::Value& arg) override {
    const json::Value* id = arg.is_object() && arg.size() == 1 ? arg.find("__channel") : nullptr;
    if (!id || !id->is_u64() || id->as_u64() == 0 || id->as_u64() > UINT32_MAX) return nullptr;
    auto ch = FrameChannel::create(static_cast<std::uint32_t>(id->as_u64()));
    if (!ch) {
      log::warn(kTarget, "binary channel could not be made", {{"error", ch.error().chain()}});
      return nullptr;
    }
    auto channel = ch.value();
    auto [memfd, sock] = channel->take_remote_fds();
    std::weak_ptr<Impl> weak = weak_from_this();
    on_main([weak, memfd, sock, page_channel = channel->page_channel()] {
      auto self = weak.lock();
      if (!self || !self->view) {
        close(memfd);
        close(sock);
        return;
      }
      GUnixFDList* fds = g_unix_fd_list_new();
      g_unix_fd_list_append(fds, memfd, nullptr);  // duplicates
      g_unix_fd_list_append(fds, sock, nullptr);
      close(memfd);
      close(sock);
      WebKitUserMessage* m = webkit_user_message_new_with_fd_list(
          "norbe-channel-open",
          g_variant_new("(ttuu)", guint64(FrameChannel::kControlSize), guint64(FrameChannel::kSlotSize),
                        guint32(FrameChannel::kSlots), guint32(page_channel)),
          fds);
      g_object_unref(fds);
      webkit_web_view_send_message_to_page(
          self->view, m, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!reply || g_strcmp0(webkit_user_message_get_name(reply), "ok") != 0)
              log::warn(kTarget, "binary channel refused by the page",
                        {{"error", err ? err->message : (reply ? webkit_user_message_get_name(reply) : "")}});
            if (reply) g_object_unref(reply);
            g_clear_error(&err);
          },
          nullptr);
    });
    return channel;
  }

  std::shared_ptr<client::SystemClipboard> system_clipboard() override {
#if NORBE_SHELL_HAS_GTK_CLIPBOARD
    std::lock_guard lock(mu);
    if (!clipboard) clipboard = client::make_gtk_clipboard();
    return clipboard;
#else
    return nullptr;
#endif
  }
  std::shared_ptr<client::SystemClipboard> clipboard;

  // Events ------------------------------------------------------------------
  void schedule_flush_locked() {
    if (flush_scheduled) return;
    flush_scheduled = true;
    std::weak_ptr<Impl>* weak = new std::weak_ptr<Impl>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Impl>*>(d)->lock()) self->flush();
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
  }

  void flush() {
    std::string js;
    {
      std::lock_guard lock(mu);
      js.swap(pending_js);
      flush_scheduled = false;
    }
    if (js.empty() || !view) return;
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                        "app://localhost/__norbe_events", nullptr, nullptr, nullptr);
  }

  void forget_page() {
    std::lock_guard lock(mu);
    listeners.clear();
    pending_js.clear();
  }

  // Commands ----------------------------------------------------------------
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* jctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Impl> weak = weak_from_this();
    // Delivered on the window's thread, exactly once.
    Respond respond = [reply, jctx, answered](bool ok, std::string text) {
      if (answered->exchange(true)) return;
      on_main([reply, jctx, ok, text = std::move(text)] {
        std::string out;
        if (ok) {
          auto v = json::parse(text);
          if (v) {
            out = "{\"ok\":" + json::write(*v) + "}";
          } else {
            out = "{\"err\":" + json::quote("the command answered malformed JSON") + "}";
          }
        } else {
          out = "{\"err\":" + json::quote(text) + "}";
        }
        JSCValue* v = jsc_value_new_from_json(jctx, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jctx);
      });
    };

    if (!embedded_uri(webkit_web_view_get_uri(view))) {
      log::warn(kTarget, "command from a foreign page refused", {{"uri", webkit_web_view_get_uri(view) ?: ""}});
      respond(false, "commands are accepted only from the application's own page");
      return;
    }
    if (!jsc_value_is_string(value)) {
      respond(false, "malformed command message");
      return;
    }
    char* raw = jsc_value_to_string(value);
    auto msg = json::parse(raw ? raw : "");
    g_free(raw);
    const json::Value* cmd = msg ? msg->find("cmd") : nullptr;
    if (!msg || !msg->is_object() || !cmd || !cmd->is_string()) {
      respond(false, "malformed command message");
      return;
    }
    const json::Value* args_p = msg->find("args");
    json::Value args = args_p ? *args_p : json::Value::object();
    const std::string name = cmd->as_string();

    if (name.rfind("plugin:", 0) == 0) {
      run_plugin(name, args, std::move(respond));
      return;
    }
    if (!ctx.permission_authority->allowed(name, "main", "main", CallOrigin{true, ""})) {
      respond(false, refused(name));
      return;
    }
    if (!handler || !handler(shared_from_this(), name, std::move(args), respond))
      respond(false, command_not_found(name));
  }

  static std::string refused(const std::string& name) {
    return name + " not allowed on window \"main\", webview \"main\"";
  }

  void run_plugin(const std::string& name, const json::Value& args, Respond respond) {
    if (!ctx.permission_authority->allowed(name, "main", "main", CallOrigin{true, ""})) {
      respond(false, refused(name));
      return;
    }
    const auto bar = name.find('|');
    const std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    const std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
    if (plugin == "event" && command == "listen") return listen(args, respond);
    if (plugin == "event" && command == "unlisten") return unlisten(args, respond);
    auto p = plugins.find(plugin);
    if (p != plugins.end()) {
      auto c = p->second.commands.find(command);
      if (c != p->second.commands.end()) return c->second(GTK_WINDOW(win), args, respond);
    }
    respond(false, "plugin command " + name + " is not available in this shell");
  }

  void listen(const json::Value& args, const Respond& respond) {
    const char* cmd = "plugin:event|listen";
    const json::Value* ev = args.find("event");
    const json::Value* handler_id = args.find("handler");
    if (!ev) return respond(false, missing_argument(cmd, "event"));
    if (!ev->is_string()) return respond(false, argument_type_error(cmd, "event", *ev, "a string"));
    if (!valid_event_name(ev->as_string()))
      return respond(false, argument_error(cmd, "event",
                                           "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    if (!handler_id) return respond(false, missing_argument(cmd, "handler"));
    if (!handler_id->is_u64() || handler_id->as_u64() > UINT32_MAX)
      return respond(false, argument_type_error(cmd, "handler", *handler_id, "u32"));
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_event_id++;
      listeners[ev->as_string()].push_back({id, handler_id->as_u64()});
    }
    respond(true, std::to_string(id));
  }

  void unlisten(const json::Value& args, const Respond& respond) {
    const char* cmd = "plugin:event|unlisten";
    const json::Value* ev = args.find("event");
    const json::Value* id = args.find("eventId");
    if (!ev) return respond(false, missing_argument(cmd, "event"));
    if (!ev->is_string()) return respond(false, argument_type_error(cmd, "event", *ev, "a string"));
    if (!id) return respond(false, missing_argument(cmd, "eventId"));
    if (!id->is_u64()) return respond(false, argument_type_error(cmd, "eventId", *id, "u32"));
    {
      std::lock_guard lock(mu);
      auto it = listeners.find(ev->as_string());
      if (it != listeners.end())
        std::erase_if(it->second, [&](const Listener& l) { return l.id == id->as_u64(); });
    }
    respond(true, "null");
  }

  static bool valid_event_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
  }

  // Page files --------------------------------------------------------------
  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::optional<std::vector<std::uint8_t>> body;
    std::string key = path ? path : "";
    if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
    if (embedded_uri(uri) && ctx.page_assets) body = ctx.page_assets->get(key);
    if (!body) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", key.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    auto* owned = new std::vector<std::uint8_t>(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); },
                                               owned);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, std::string(content_type_for(key)).c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(s);
    g_bytes_unref(bytes);
  }

  // Window --------------------------------------------------------------------
  Result<void> open_window();
};

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(a);
    const char* uri = webkit_uri_request_get_uri(r);
    if (!embedded_uri(uri) && g_strcmp0(uri, "about:blank") != 0) {
      log::warn(kTarget, "navigation away from the application's page refused", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

Result<void> Shell::Impl::open_window() {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  if (ctx.config.windows.empty()) return Error("the application has no window");
  const WindowConfig& wc = ctx.config.windows.front();

  WebKitWebsiteDataManager* data = nullptr;
  if (options.ephemeral_profile) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    gchar* base = g_build_filename(g_get_user_data_dir(), ctx.config.identifier.c_str(), nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), ctx.config.identifier.c_str(), nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  }
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string ext_dir = options.web_extension_dir.empty() ? executable_dir() + "/webext" : options.web_extension_dir;
  auto* ext_copy = new std::string(ext_dir);
  g_signal_connect_data(
      wctx, "initialize-web-extensions",
      G_CALLBACK(+[](WebKitWebContext* c, gpointer d) {
        webkit_web_context_set_web_extensions_directory(c, static_cast<std::string*>(d)->c_str());
      }),
      ext_copy, [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); }, GConnectFlags(0));
  webkit_web_context_register_uri_scheme(
      wctx, "app",
      [](WebKitURISchemeRequest* req, gpointer d) { static_cast<Impl*>(d)->serve(req); }, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
  g_signal_connect(wctx, "notify", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {}), nullptr);

  ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::norbe",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer d) -> gboolean {
                     static_cast<Impl*>(d)->on_message(v, r);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  const gchar* allow[] = {"app://localhost/*", nullptr};
  auto add_script = [&](std::string_view src) {
    std::string s(src);
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  };
  add_script(kRuntimeScript);
  for (const auto& [name, p] : plugins)
    if (!p.page_script.empty()) add_script(p.page_script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(wctx);
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_javascript(s, !wc.javascript_disabled);
  // Without a GPU, WebKit composites the page's layers with a software GL
  // renderer: a canvas picture then takes 100-300 ms to reach the window, most
  // pictures never show, and the web process was seen to crash on that path
  // under a stream of pictures. Painting without layers keeps up. With a GPU
  // the compositing is done there, and WebKit's own policy stands.
  if (!gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (getenv("NORBE_SHELL_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     if (e == WEBKIT_LOAD_COMMITTED) self->forget_page();
                     if (e == WEBKIT_LOAD_FINISHED && !self->ready_ran && embedded_uri(webkit_web_view_get_uri(v))) {
                       self->ready_ran = true;
                       log::debug(kTarget, "page ready", {{"uri", webkit_web_view_get_uri(v)}});
                       if (self->ready) self->ready(*self);
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->forget_page();
                     // Reload, but do not spin when the page kills its process at once every time.
                     const gint64 now = g_get_monotonic_time();
                     if (now - self->crash_window_start > 60 * G_USEC_PER_SEC) {
                       self->crash_window_start = now;
                       self->crashes = 0;
                     }
                     if (++self->crashes > 5) {
                       log::error(kTarget, "web process keeps ending; page not reloaded", {{"reason", std::to_string(int(r))}});
                       return;
                     }
                     log::warn(kTarget, "web process ended; reloading the page", {{"reason", std::to_string(int(r))}});
                     webkit_web_view_load_uri(v, self->start_uri.c_str());
                   }),
                   this);

  win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, wc.title.c_str());
  gtk_window_set_default_size(w, int(wc.width), int(wc.height));
  GdkGeometry geo{};
  int hints = 0;
  if (wc.min_width || wc.min_height) {
    geo.min_width = int(wc.min_width.value_or(0));
    geo.min_height = int(wc.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (wc.max_width || wc.max_height) {
    geo.max_width = int(wc.max_width.value_or(G_MAXINT));
    geo.max_height = int(wc.max_height.value_or(G_MAXINT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w, nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(w, wc.resizable);
  gtk_window_set_decorated(w, wc.decorations);
  gtk_window_set_deletable(w, wc.closable);
  gtk_window_set_keep_above(w, wc.always_on_top);
  gtk_window_set_keep_below(w, wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, wc.skip_taskbar);
  gtk_window_set_accept_focus(w, wc.focusable);
  gtk_window_set_focus_on_map(w, wc.focus);
  if (wc.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (wc.x && wc.y) gtk_window_move(w, int(*wc.x), int(*wc.y));
  if (wc.maximized) gtk_window_maximize(w);
  if (wc.fullscreen) gtk_window_fullscreen(w);
  if (ctx.window_icon) {
    const IconImage& icon = *ctx.window_icon;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->view = nullptr;
                     self->win = nullptr;
                     {
                       std::lock_guard lock(self->mu);
                       self->alive = false;
                     }
                     if (self->running) gtk_main_quit();
                   }),
                   this);
  start_uri = std::string(APP_ORIGIN) + (wc.url.rfind('/', 0) == 0 ? "" : "/") + wc.url;
  if (wc.visible) {
    gtk_widget_show_all(win);
    if (wc.focus) gtk_window_present(w);
  }
  webkit_web_view_load_uri(view, start_uri.c_str());
  return {};
}

// ---------------------------------------------------------------------------

struct ShellBuilder::Parts {
  std::map<std::string, Plugin> plugins;
  std::shared_ptr<client::SessionState> state;
  CommandHandler handler;
  ReadyHook ready;
  ShellOptions options;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

Result<void> ShellBuilder::plugin(Plugin p) {
  if (p.name.empty()) return Error("plugin has no name");
  for (const char* builtin : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    if (p.name == builtin) return Error("plugin name `" + p.name + "` is taken by the shell");
  if (parts_->plugins.count(p.name)) return Error("plugin `" + p.name + "` is already registered");
  std::string name = p.name;
  parts_->plugins.emplace(std::move(name), std::move(p));
  return {};
}
void ShellBuilder::manage(std::shared_ptr<client::SessionState> state) { parts_->state = std::move(state); }
void ShellBuilder::invoke_handler(CommandHandler handler) { parts_->handler = std::move(handler); }
void ShellBuilder::on_ready(ReadyHook hook) { parts_->ready = std::move(hook); }
void ShellBuilder::options(ShellOptions options) { parts_->options = std::move(options); }

Result<std::unique_ptr<Shell>> ShellBuilder::build(ApplicationContext context) {
  auto impl = std::make_shared<Shell::Impl>();
  impl->ctx = std::move(context);
  impl->plugins = std::move(parts_->plugins);
  impl->state_value = std::move(parts_->state);
  impl->handler = std::move(parts_->handler);
  impl->ready = std::move(parts_->ready);
  impl->options = std::move(parts_->options);
  if (!impl->ctx.permission_authority) return Error("the context has no permission authority");
  auto r = impl->open_window();
  if (!r) return std::move(r).error();
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  if (impl_->win) gtk_widget_destroy(impl_->win);
  std::lock_guard lock(impl_->mu);
  impl_->alive = false;
}

int Shell::run() {
  if (!impl_->win) return impl_->exit_status;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_status;
}

void Shell::quit() {
  if (impl_->running) gtk_main_quit();
}

std::shared_ptr<client::AppHandle> Shell::handle() const { return impl_; }
WebKitWebView* Shell::web_view() const { return impl_->view; }
GtkWindow* Shell::window() const { return impl_->win ? GTK_WINDOW(impl_->win) : nullptr; }

// ---------------------------------------------------------------------------

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.page_script = std::string(kDialogScript);
  auto show = [](GtkWindow* parent, const json::Value& args, Respond respond, bool ask) {
    const char* cmd = ask ? "plugin:dialog|confirm" : "plugin:dialog|message";
    const json::Value* message = args.find("message");
    if (!message) return respond(false, missing_argument(cmd, "message"));
    if (!message->is_string()) return respond(false, argument_type_error(cmd, "message", *message, "a string"));
    const json::Value* title = args.find("title");
    const json::Value* kind = args.find("kind");
    const json::Value* buttons = args.find("buttons");
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (kind && kind->is_string() && kind->as_string() == "warning") type = GTK_MESSAGE_WARNING;
    if (kind && kind->is_string() && kind->as_string() == "error") type = GTK_MESSAGE_ERROR;
    bool two = ask || (buttons && buttons->is_string() && buttons->as_string() == "OkCancel");
    GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            two ? GTK_MESSAGE_QUESTION : type, two ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                            "%s", message->as_string().c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title && title->is_string() ? title->as_string().c_str() : "Norbe");
    auto* cb = new Respond(std::move(respond));
    g_signal_connect_data(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint id, gpointer data) {
                            (*static_cast<Respond*>(data))(true, id == GTK_RESPONSE_OK ? "true" : "false");
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          cb, [](gpointer data, GClosure*) {
                            auto* r = static_cast<Respond*>(data);
                            (*r)(true, "false");  // closed without an answer: ignored after the first
                            delete r;
                          },
                          GConnectFlags(0));
    gtk_widget_show(dlg);
  };
  p.commands["message"] = [show](GtkWindow* w, const json::Value& a, Respond r) { show(w, a, std::move(r), false); };
  p.commands["confirm"] = [show](GtkWindow* w, const json::Value& a, Respond r) { show(w, a, std::move(r), true); };
  return p;
}

}  // namespace norbe::shell
