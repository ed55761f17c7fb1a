/* Web-process side of the binary channels: receives one shared-memory triple
 * buffer and one socket per channel. On each wake-up it takes the newest
 * message, copies it into a JS-owned ArrayBuffer and hands that to the page's
 * sink. The page is done with the buffer when its handler returns, so the
 * next message of the same size is copied into the same buffer: no
 * allocation, zeroing or page faults per message. */
#include <webkit2/webkit-web-extension.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

/* Must match RingControl and the constants in frame_channel.hpp. */
typedef struct {
  uint32_t middle;
  uint32_t reader_slot;
  uint32_t length[3];
} RingControl;
#define RING_FRESH 0x100u
#define RING_INDEX 0xffu
#define RING_SLOTS 3u

typedef struct {
  uint32_t slot, length, channel, seq;
} Notice;

typedef struct {
  gint refs;
  gboolean closed;
  int sock;
  guint watch;
  uint8_t *map;
  size_t map_size;
  size_t slots_offset;
  size_t slot_size;
  uint32_t owned; /* the slot this side reads; the writer never touches it */
  uint32_t channel;
  JSCValue *spare; /* the last message's ArrayBuffer, or NULL */
} Ring;

static GPtrArray *g_rings; /* Ring*, of the current document */
static JSCContext *g_ctx;  /* main frame, main world */
static WebKitWebPage *g_page;

static Ring *ring_ref(Ring *r) {
  r->refs++;
  return r;
}

static void ring_unref(Ring *r) {
  if (--r->refs > 0) return;
  if (r->map) munmap(r->map, r->map_size);
  g_free(r);
}

/* Ends the ring's traffic at once; the memory goes with the last reference,
 * which a delivery running the page's script may still hold. */
static void ring_close(Ring *r) {
  if (r->closed) return;
  r->closed = TRUE;
  if (r->watch) g_source_remove(r->watch);
  r->watch = 0;
  if (r->sock >= 0) close(r->sock);
  r->sock = -1;
  g_clear_object(&r->spare);
}

static void ring_drop(gpointer p) {
  Ring *r = p;
  ring_close(r);
  ring_unref(r);
}

static gboolean embedded_page(void) {
  const char *uri = g_page ? webkit_web_page_get_uri(g_page) : NULL;
  return uri && g_str_has_prefix(uri, "app://localhost/");
}

/* An ArrayBuffer of exactly `length` bytes owned by JSC (wrapping the shared
 * mapping is not possible: JSC's buffers must live in its own heap). */
static JSCValue *buffer_for(Ring *r, JSCContext *ctx, size_t length) {
  if (r->spare) {
    gsize size = 0;
    void *data = jsc_value_array_buffer_get_data(r->spare, &size);
    if (data && size == length) {
      JSCValue *b = r->spare;
      r->spare = NULL;
      return b;
    }
    g_clear_object(&r->spare);
  }
  JSCValue *ta = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, length);
  JSCValue *b = ta ? jsc_value_typed_array_get_buffer(ta) : NULL;
  if (ta) g_object_unref(ta);
  return b;
}

/* Takes the newest message, if any, and hands it to the page. */
static void deliver(Ring *r) {
  RingControl *ctl = (RingControl *)r->map;
  if (!(__atomic_load_n(&ctl->middle, __ATOMIC_ACQUIRE) & RING_FRESH)) return;
  const uint32_t got = __atomic_exchange_n(&ctl->middle, r->owned, __ATOMIC_ACQ_REL);
  r->owned = got & RING_INDEX;
  if (r->owned >= RING_SLOTS) {
    ring_close(r);
    return;
  }
  const uint32_t length = __atomic_load_n(&ctl->length[r->owned], __ATOMIC_RELAXED);
  if (length > r->slot_size || !g_ctx || !embedded_page()) return;

  /* The page's script may replace the document (and close this ring) while
   * it runs; everything it can touch is held here. */
  JSCContext *ctx = g_object_ref(g_ctx);
  JSCValue *buf = buffer_for(r, ctx, length);
  gsize size = 0;
  void *dst = buf ? jsc_value_array_buffer_get_data(buf, &size) : NULL;
  if (dst && size == length) {
    memcpy(dst, r->map + r->slots_offset + (size_t)r->owned * r->slot_size, length);
    JSCValue *sink = jsc_context_get_value(ctx, "__NORBE_CHANNEL_SINK__");
    if (jsc_value_is_function(sink)) {
      JSCValue *res = jsc_value_function_call(sink, G_TYPE_UINT, r->channel, JSC_TYPE_VALUE, buf, G_TYPE_NONE);
      if (res) g_object_unref(res);
      if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
      /* The page handles each message inside its handler and keeps nothing
       * for later, so the buffer serves the next message of the same size. */
      if (!r->closed) {
        r->spare = buf;
        buf = NULL;
      }
    }
    g_object_unref(sink);
  }
  if (buf) g_object_unref(buf);
  g_object_unref(ctx);
}

static gboolean on_notice(gint fd, GIOCondition cond, gpointer data) {
  Ring *r = ring_ref(data);
  gboolean keep = G_SOURCE_CONTINUE;
  /* Every queued notice is a wake-up for the same newest message. */
  Notice n;
  gboolean woken = FALSE;
  for (int i = 0; i < 1024 && recv(fd, &n, sizeof n, MSG_DONTWAIT) == (ssize_t)sizeof n; i++) woken = TRUE;
  if (woken) deliver(r);
  if (r->closed) {
    keep = G_SOURCE_REMOVE;
  } else if (cond & (G_IO_HUP | G_IO_ERR)) {
    r->watch = 0;
    keep = G_SOURCE_REMOVE;
    g_ptr_array_remove(g_rings, r);
  }
  ring_unref(r);
  return keep;
}

static gboolean on_user_message(WebKitWebPage *page, WebKitUserMessage *msg, gpointer u) {
  (void)page;
  (void)u;
  if (g_strcmp0(webkit_user_message_get_name(msg), "norbe-channel-open") != 0) return FALSE;
  guint64 slots_offset = 0, slot_size = 0;
  guint32 slots = 0, channel = 0;
  GVariant *params = webkit_user_message_get_parameters(msg);
  GUnixFDList *fds = webkit_user_message_get_fd_list(msg);
  const char *answer = "refused";
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttuu)")) && fds && g_unix_fd_list_get_length(fds) == 2) {
    g_variant_get(params, "(ttuu)", &slots_offset, &slot_size, &slots, &channel);
    int memfd = g_unix_fd_list_get(fds, 0, NULL);
    int sock = g_unix_fd_list_get(fds, 1, NULL);
    void *map = MAP_FAILED;
    const size_t map_size = slots_offset + slot_size * slots;
    if (memfd >= 0 && slots == RING_SLOTS && slot_size > 0 && slot_size < ((guint64)1 << 32) &&
        slots_offset >= sizeof(RingControl) && slots_offset % 4096 == 0)
      map = mmap(NULL, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (memfd >= 0) close(memfd);
    const RingControl *ctl = map != MAP_FAILED ? map : NULL;
    if (ctl && sock >= 0 && embedded_page() && ctl->reader_slot < RING_SLOTS) {
      Ring *r = g_new0(Ring, 1);
      r->refs = 1;
      r->sock = sock;
      r->map = map;
      r->map_size = map_size;
      r->slots_offset = slots_offset;
      r->slot_size = slot_size;
      r->owned = ctl->reader_slot;
      r->channel = channel;
      r->watch = g_unix_fd_add(sock, G_IO_IN | G_IO_HUP | G_IO_ERR, on_notice, r);
      g_ptr_array_add(g_rings, r);
      answer = "ok";
    } else {
      if (map != MAP_FAILED) munmap(map, map_size);
      if (sock >= 0) close(sock);
    }
  }
  webkit_user_message_send_reply(msg, webkit_user_message_new(answer, NULL));
  return TRUE;
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame, gpointer u) {
  (void)world;
  (void)page;
  (void)u;
  if (!webkit_frame_is_main_frame(frame)) return;
  /* A new document: the channels of the old one end here. */
  g_ptr_array_set_size(g_rings, 0);
  g_clear_object(&g_ctx);
  g_ctx = webkit_frame_get_js_context(frame);
}

static void on_page_created(WebKitWebExtension *ext, WebKitWebPage *page, gpointer u) {
  (void)ext;
  (void)u;
  g_page = page;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *ext) {
  g_rings = g_ptr_array_new_with_free_func(ring_drop);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
  g_signal_connect(ext, "page-created", G_CALLBACK(on_page_created), NULL);
}
