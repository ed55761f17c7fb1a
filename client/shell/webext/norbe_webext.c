/* Web-process side of the binary channels: receives one shared-memory ring and
 * one socket per channel, copies each notified slot into a fresh ArrayBuffer,
 * hands it to the page's sink and releases the slot. */
#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct { uint32_t slot, length, channel, seq; } Notice;

typedef struct {
  int sock;
  guint watch;
  uint8_t *map;
  size_t slot_size;
  uint32_t slots;
} Ring;

static GPtrArray *g_rings;     /* Ring*, of the current document */
static JSCContext *g_ctx;      /* main frame, main world */
static WebKitWebPage *g_page;

static void ring_free(gpointer p) {
  Ring *r = p;
  if (r->watch) g_source_remove(r->watch);
  if (r->map) munmap(r->map, r->slot_size * r->slots);
  if (r->sock >= 0) close(r->sock);
  g_free(r);
}

static gboolean embedded_page(void) {
  const char *uri = g_page ? webkit_web_page_get_uri(g_page) : NULL;
  return uri && g_str_has_prefix(uri, "app://localhost/");
}

static void deliver(Ring *r, const Notice *n) {
  if (!g_ctx || !embedded_page()) return;
  /* JSC must own the buffer: wrapping the shared mapping aborts the web process. */
  JSCValue *ta = jsc_value_new_typed_array(g_ctx, JSC_TYPED_ARRAY_UINT8, n->length);
  gsize len = 0;
  void *dst = jsc_value_typed_array_get_data(ta, &len);
  if (dst && len == n->length) memcpy(dst, r->map + (size_t)n->slot * r->slot_size, n->length);
  JSCValue *buf = jsc_value_typed_array_get_buffer(ta);
  JSCValue *sink = jsc_context_get_value(g_ctx, "__NORBE_CHANNEL_SINK__");
  if (jsc_value_is_function(sink)) {
    JSCValue *res = jsc_value_function_call(sink, G_TYPE_UINT, n->channel, JSC_TYPE_VALUE, buf, G_TYPE_NONE);
    if (res) g_object_unref(res);
    JSCException *ex = jsc_context_get_exception(g_ctx);
    if (ex) jsc_context_clear_exception(g_ctx);
  }
  g_object_unref(sink);
  g_object_unref(buf);
  g_object_unref(ta);
}

static gboolean on_notice(gint fd, GIOCondition cond, gpointer data) {
  Ring *r = data;
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    r->watch = 0;
    g_ptr_array_remove(g_rings, r);
    return G_SOURCE_REMOVE;
  }
  for (int i = 0; i < 16; i++) {
    Notice n;
    ssize_t got = recv(fd, &n, sizeof n, MSG_DONTWAIT);
    if (got != (ssize_t)sizeof n) break;
    if (n.slot < r->slots && n.length <= r->slot_size) deliver(r, &n);
    uint32_t rel = n.slot;
    send(fd, &rel, sizeof rel, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_user_message(WebKitWebPage *page, WebKitUserMessage *msg, gpointer u) {
  (void)page; (void)u;
  if (g_strcmp0(webkit_user_message_get_name(msg), "norbe-channel-open") != 0) return FALSE;
  guint64 slot_size = 0;
  guint32 slots = 0;
  GVariant *params = webkit_user_message_get_parameters(msg);
  GUnixFDList *fds = webkit_user_message_get_fd_list(msg);
  const char *answer = "refused";
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tu)")) && fds &&
      g_unix_fd_list_get_length(fds) == 2) {
    g_variant_get(params, "(tu)", &slot_size, &slots);
    int memfd = g_unix_fd_list_get(fds, 0, NULL);
    int sock = g_unix_fd_list_get(fds, 1, NULL);
    void *map = MAP_FAILED;
    if (memfd >= 0 && slots > 0 && slots <= 8 && slot_size > 0)
      map = mmap(NULL, slot_size * slots, PROT_READ, MAP_SHARED, memfd, 0);
    if (memfd >= 0) close(memfd);
    if (map != MAP_FAILED && sock >= 0 && embedded_page()) {
      Ring *r = g_new0(Ring, 1);
      r->sock = sock;
      r->map = map;
      r->slot_size = slot_size;
      r->slots = slots;
      r->watch = g_unix_fd_add(sock, G_IO_IN | G_IO_HUP | G_IO_ERR, on_notice, r);
      g_ptr_array_add(g_rings, r);
      answer = "ok";
    } else {
      if (map != MAP_FAILED) munmap(map, slot_size * slots);
      if (sock >= 0) close(sock);
    }
  }
  webkit_user_message_send_reply(msg, webkit_user_message_new(answer, NULL));
  return TRUE;
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer u) {
  (void)world; (void)page; (void)u;
  if (!webkit_frame_is_main_frame(frame)) return;
  /* A new document: the channels of the old one end here. */
  g_ptr_array_set_size(g_rings, 0);
  g_clear_object(&g_ctx);
  g_ctx = webkit_frame_get_js_context(frame);
}

static void on_page_created(WebKitWebExtension *ext, WebKitWebPage *page, gpointer u) {
  (void)ext; (void)u;
  g_page = page;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *ext) {
  g_rings = g_ptr_array_new_with_free_func(ring_free);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
  g_signal_connect(ext, "page-created", G_CALLBACK(on_page_created), NULL);
}
