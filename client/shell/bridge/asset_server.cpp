#include "client/shell/bridge/asset_server.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace norbe::shell {
namespace {

void serve(const PageAssets* assets, WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<std::vector<std::uint8_t>> body;
  // A null path becomes empty and then "/". "index.html" becomes "/index.html", and "/x" is left
  // unchanged.
  std::string key = path ? path : "";
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  if (embedded_uri(uri) && assets) body = assets->get(key);
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", key.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The vector is moved to the heap so the GBytes can point at its data directly. The free
  // function deletes it when the last reference to the bytes drops.
  auto* owned = new std::vector<std::uint8_t>(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, std::string(content_type_for(key)).c_str());
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(s);
  g_bytes_unref(bytes);
}

}  // namespace

bool embedded_uri(const char* uri) {
  if (!uri) return false;
  // A string GLib cannot parse counts as foreign.
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  // g_uri_get_port returns -1 only when no port was written, so any explicit port, even 80, is
  // rejected.
  bool ok = g_strcmp0(g_uri_get_scheme(u), "app") == 0 && g_strcmp0(g_uri_get_host(u), "localhost") == 0 &&
            g_uri_get_port(u) == -1;
  g_uri_unref(u);
  return ok;
}

void serve_page_files(WebKitWebContext* context, const PageAssets* assets) {
  // The assets are passed as user data with no destroy notify, so the context never frees them;
  // the caller keeps ownership.
  webkit_web_context_register_uri_scheme(
      context, "app", [](WebKitURISchemeRequest* req, gpointer d) { serve(static_cast<const PageAssets*>(d), req); },
      const_cast<PageAssets*>(assets), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
}

}  // namespace norbe::shell
