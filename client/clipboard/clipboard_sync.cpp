/*
 * Implements clipboard synchronisation over a ClipChannel. The channel's handler decodes each
 * incoming message into a command queue. A detached pthread running ClipboardSync drains those
 * commands into the system clipboard, then reads the clipboard every CLIP_POLL_PERIOD and queues
 * any new text. The spawned clip_outbound task serialises each queued change and sends it on the
 * channel. Each side stops when its queue's other end is gone: the thread when the handler's
 * sender or clip_outbound's receiver disappears, and clip_outbound when the thread's sender does.
 */
#include "client/clipboard/clipboard_sync.hpp"

#include <pthread.h>

#include <cstring>
#include <thread>
#include <utility>

#include "base/log/log.hpp"

namespace norbe::client {
namespace {

constexpr std::string_view TARGET = "norbe_client";

// Stands in when the machine has no clipboard.
class NoClipboard final : public SystemClipboard {
 public:
  // Both calls fail, which poll treats as nothing to report.
  Result<std::string> read_text() override { return Error("no system clipboard"); }
  Result<void> write_text(const std::string&) override { return Error("no system clipboard"); }
};

ClipMessage text_message(std::string text) { return ClipMessage(ClipMessage::Text{std::move(text)}); }

}  // namespace

void clip_inbound(const ClipCommandSender& commands, std::span<const std::uint8_t> bytes) {
  // The message bytes are viewed as characters for decoding. A decode failure is logged and the
  // message is dropped.
  auto message = ClipMessage::deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!message.ok()) {
    log::warn(TARGET, "undecodable ClipMessage", {{"error", message.error().chain()}});
    return;
  }
  (void)commands.send(std::move(message).value());
}

// A null clipboard is replaced here, so the rest of the class never has to check for null.
ClipboardSync::ClipboardSync(ClipCommandReceiver commands, ClipChangeSender changes,
                             std::shared_ptr<SystemClipboard> clipboard)
    : commands_(std::move(commands)),
      changes_(std::move(changes)),
      clipboard_(clipboard ? std::move(clipboard) : std::make_shared<NoClipboard>()) {}

void ClipboardSync::run() {
  // Seeds last_text_ with what is already on the clipboard, so the existing content is not sent to
  // the host as a change at startup.
  if (auto first = clipboard_->read_text(); first.ok()) last_text_ = std::move(first).value();
  for (;;) {
    // Closed means clip_outbound's receiver is gone, for example after its task was aborted.
    if (changes_.is_closed()) return;
    if (!drain()) return;
    if (!poll()) return;
    // This sleep bounds how quickly the thread notices either end closing.
    std::this_thread::sleep_for(CLIP_POLL_PERIOD);
  }
}

bool ClipboardSync::drain() {
  for (;;) {
    auto next = commands_.try_recv();
    // try_recv never blocks. Ended is checked only once the queue is empty, so commands already
    // queued are still applied before the thread stops.
    if (!next) return !commands_.is_ended();
    apply(std::move(*next));
  }
}

void ClipboardSync::apply(ClipMessage message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClipMessage::Text>) {
          // last_text_ is updated only after a successful write. This way the next poll sees the
          // host's own text as unchanged and does not echo it back.
          if (auto written = clipboard_->write_text(m.text); written.ok()) last_text_ = std::move(m.text);
          else log::warn(TARGET, "clipboard set_text failed", {{"error", written.error().chain()}});
        } else if constexpr (std::is_same_v<M, ClipMessage::Request>) {
          // Answered even when unchanged; last_text stays as it is.
          if (auto text = clipboard_->read_text(); text.ok())
            (void)changes_.send(text_message(std::move(text).value()));
        }
        // ImagePng: images are not synchronised.
      },
      message.value);
}

bool ClipboardSync::poll() {
  auto text = clipboard_->read_text();
  // A failed read does not stop the thread; it just skips this round.
  if (!text.ok()) return true;
  if (last_text_ && *last_text_ == *text) return true;
  last_text_ = *text;
  // send fails once clip_outbound's receiver is gone, and that failure ends run.
  return changes_.send(text_message(std::move(text).value()));
}

namespace {
void* sync_thread(void* arg) {
  // Takes ownership of the object, so the ClipboardSync is destroyed when run returns.
  std::unique_ptr<ClipboardSync> sync(static_cast<ClipboardSync*>(arg));
  sync->run();
  return nullptr;
}
}  // namespace

Result<void> ClipboardSync::start_thread(std::unique_ptr<ClipboardSync> sync) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, CLIP_THREAD_STACK);
  // Each step runs only if the previous one succeeded. The attributes are destroyed on every path
  // after a successful init.
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, sync_thread, sync.get());
  pthread_attr_destroy(&attr);
  // On failure, sync still owns the object and deletes it. That drops both queue ends, so
  // clip_outbound ends at once and later incoming messages are silently dropped.
  if (rc != 0) return Error(std::strerror(rc));
  (void)sync.release();  // the thread owns it now
  return {};
}

rt::Task<void> clip_outbound(ClipChangeReceiver changes, std::shared_ptr<ClipChannel> clip) {
  for (;;) {
    auto next = co_await changes.recv();
    // nullopt means the change queue has no sender left, because the thread has ended.
    if (!next) co_return;
    // Writing a ClipMessage cannot fail, so there is no encode error to report.
    if (auto sent = clip->send_text(next->serialize()); !sent.ok())
      log::warn(TARGET, "clip send failed", {{"error", sent.error().chain()}});
  }
}

rt::TaskHandle start_clipboard_sync(std::shared_ptr<ClipChannel> clip, std::shared_ptr<SystemClipboard> clipboard) {
  auto [command_tx, command_rx] = rt::unbounded<ClipMessage>();
  auto [change_tx, change_rx] = rt::unbounded<ClipMessage>();
  // The handler owns the only command sender, so the thread sees the command queue end only when
  // the channel drops this handler.
  clip->on_message(
      [commands = std::move(command_tx)](std::vector<std::uint8_t> bytes) { clip_inbound(commands, bytes); });
  auto sync = std::make_unique<ClipboardSync>(std::move(command_rx), std::move(change_tx), std::move(clipboard));
  if (auto started = ClipboardSync::start_thread(std::move(sync)); !started.ok())
    log::warn(TARGET, "clipboard thread start failed", {{"error", started.error().chain()}});
  return rt::spawn(clip_outbound(std::move(change_rx), std::move(clip)));
}

}  // namespace norbe::client
