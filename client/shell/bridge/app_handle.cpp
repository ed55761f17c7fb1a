// What the viewer client reaches of the shell: events, the managed state,
// the page's binary channels and the system clipboard.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <climits>

#include "client/shell/bridge/frame_channel.hpp"
#include "client/shell/bridge/shell_impl.hpp"
#include "base/log/log.hpp"
#include "base/runtime/fatal.hpp"
#if NORBE_SHELL_HAS_GTK_CLIPBOARD
#include "client/clipboard/gtk/gtk_clipboard.hpp"
#endif

namespace norbe::shell {

// Parses the payload text before queueing, so malformed JSON fails here with added context and
// nothing reaches the bus. A flush is scheduled only when the bus reports that none was pending,
// so many emits between loop turns share one idle callback.
Result<void> Shell::Impl::emit(std::string_view event, std::string payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload) return std::move(payload).error().context("invalid event payload");
  auto queued = events.emit(event, *payload);
  if (!queued) return std::move(queued).error();
  if (*queued) schedule_event_flush();
  return {};
}

// Ends the process rather than returning a null reference when the shell was built without a
// managed state.
client::SessionState& Shell::Impl::state() {
  if (!state_value) fatal("no shared state is managed by the shell");
  return *state_value;
}

// The page made a channel and passed its id: the shared memory and the socket
// go to the page's web process, the sending end stays here.
std::shared_ptr<client::VideoChannel> Shell::Impl::resolve_channel(const json::Value& arg) {
  // The argument must be exactly {"__channel": id}. For example, {"__channel":7} gives 7, while
  // {"__channel":7,"x":1}, an id of 0 or an id above UINT32_MAX gives nullptr.
  const json::Value* id = arg.is_object() && arg.size() == 1 ? arg.find("__channel") : nullptr;
  if (!id || !id->is_u64() || id->as_u64() == 0 || id->as_u64() > UINT32_MAX) return nullptr;
  auto ch = FrameChannel::create(static_cast<std::uint32_t>(id->as_u64()));
  if (!ch) {
    log::warn(kTarget, "binary channel could not be made", {{"error", ch.error().chain()}});
    return nullptr;
  }
  auto channel = ch.value();
  // Moves the page-side descriptors out of the channel, so the channel's destructor no longer
  // closes them. From here the closure below owns them and closes them on every path.
  auto [memfd, sock] = channel->take_remote_fds();
  std::weak_ptr<Impl> weak = weak_from_this();
  // The message goes out on the main thread. The weak pointer lets a shell torn down in the
  // meantime just close both descriptors.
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
    // Safe to close because the fd list holds its own duplicates; the order is memfd then socket,
    // which is the order the page receives them in.
    close(memfd);
    close(sock);
    // The variant carries the control size, slot size, slot count and the page's channel id, so
    // the page can map the memfd with the same layout.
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
          // A missing reply or one not named "ok" is only logged. The channel has already been
          // returned, so the caller learns of a refusal only through later failed sends.
          if (!reply || g_strcmp0(webkit_user_message_get_name(reply), "ok") != 0)
            log::warn(kTarget, "binary channel refused by the page",
                      {{"error", err ? err->message : (reply ? webkit_user_message_get_name(reply) : "")}});
          if (reply) g_object_unref(reply);
          g_clear_error(&err);
        },
        nullptr);
  });
  // Returned at once, before the page has accepted the descriptors.
  return channel;
}

// The clipboard is made on the first call and cached. The lock makes concurrent first callers
// share one instance. Without GTK clipboard support this always returns nullptr.
std::shared_ptr<client::SystemClipboard> Shell::Impl::system_clipboard() {
#if NORBE_SHELL_HAS_GTK_CLIPBOARD
  std::lock_guard lock(clipboard_mu);
  if (!clipboard) clipboard = client::make_gtk_clipboard();
  return clipboard;
#else
  return nullptr;
#endif
}

}  // namespace norbe::shell
