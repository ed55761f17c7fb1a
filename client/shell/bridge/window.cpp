// The window "main" and its web view: the profile, the web-process extension,
// the page scripts, the policies that keep the view on the application's own
// page, reloading after a lost web process, and the GTK window settings.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "client/shell/bridge/asset_server.hpp"
#include "client/shell/bridge/page_scripts.hpp"
#include "client/shell/bridge/shell_impl.hpp"
#include "base/log/log.hpp"

namespace norbe::shell {
namespace {

// A GPU the web process can render with: a DRM render node it may open.
bool gpu_render_node() {
  for (int n = 128; n < 192; ++n) {
    const std::string path = "/dev/dri/renderD" + std::to_string(n);
    if (access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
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

// The profile (on disk under the application's identifier, or none), the
// web-process extension and the page files.
WebKitWebContext* make_web_context(const ApplicationContext& ctx, const ShellOptions& options) {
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
      wctx, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer d) {
        webkit_web_context_set_web_extensions_directory(c, static_cast<std::string*>(d)->c_str());
      }),
      ext_copy, [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); }, GConnectFlags(0));
  serve_page_files(wctx, ctx.page_assets.get());
  return wctx;
}

void add_page_script(WebKitUserContentManager* content, std::string_view src) {
  const gchar* allow[] = {"app://localhost/*", nullptr};
  std::string s(src);
  WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
}

void apply_window_config(GtkWindow* w, const WindowConfig& wc, const std::optional<IconImage>& icon) {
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
  if (icon) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                             int(icon->height), int(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pb);
    g_object_unref(pb);
  }
}

}  // namespace

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

Result<void> Shell::Impl::open_window() {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  if (ctx.config.windows.empty()) return Error("the application has no window");
  const WindowConfig& wc = ctx.config.windows.front();

  WebKitWebContext* wctx = make_web_context(ctx, options);

  // The page scripts and the channel for commands.
  ucm = webkit_user_content_manager_new();
  accept_commands(ucm);
  add_page_script(ucm, kRuntimeScript);
  for (const auto& [name, p] : plugin_router.plugins())
    if (!p.page_script.empty()) add_page_script(ucm, p.page_script);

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

  // The view stays on the application's page and opens no other window or menu.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  // A new page starts without listeners; the first load of our own page runs the ready hook.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     if (e == WEBKIT_LOAD_COMMITTED) self->events.forget_page();
                     if (e == WEBKIT_LOAD_FINISHED && !self->ready_ran && embedded_uri(webkit_web_view_get_uri(v))) {
                       self->ready_ran = true;
                       log::debug(kTarget, "page ready", {{"uri", webkit_web_view_get_uri(v)}});
                       if (self->ready) self->ready(*self);
                     }
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer d) {
        auto* self = static_cast<Impl*>(d);
        self->events.forget_page();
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
  apply_window_config(w, wc, ctx.window_icon);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->view = nullptr;
                     self->win = nullptr;
                     self->events.close();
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

}  // namespace norbe::shell
