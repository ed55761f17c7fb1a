/*
 * Implements SystemClipboard on GTK's CLIPBOARD selection. Each read or write is handed to the
 * thread owning the default GLib main context, and the caller blocks until GTK answers or the
 * timeout passes. An Op, kept alive by heap-held shared_ptr copies passed to the C callbacks,
 * carries the input, result and completion state between the waiting caller and the GTK side. A
 * counter shared by all Ops of one clipboard makes new calls fail as busy while any Op is still
 * unfinished on the GTK side, including one the caller gave up on. Reads ask for UTF8_STRING first
 * and fall back to GTK's text conversion; writes take clipboard ownership and serve the stored
 * string when asked.
 */
#include "client/clipboard/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace norbe::client {
namespace {

// Calls handed to the GTK thread whose GTK side has not finished yet.
using Pending = std::shared_ptr<std::atomic<int>>;

// One call, shared by the waiting worker and the GTK-side callbacks.
struct Op {
  // Counted on construction and uncounted in finish. Every GTK-side path below ends in exactly one
  // finish call.
  explicit Op(Pending p) : pending(std::move(p)) { pending->fetch_add(1); }

  Pending pending;
  std::mutex mu;
  std::condition_variable cv;
  // Set under the lock when wait times out. From then on, finish stores nothing but still lowers
  // the pending count.
  bool abandoned = false;  // the worker stopped waiting; do nothing more
  bool done = false;
  std::optional<std::string> text;  // read: the text; write: the text to set
  std::string error;

  bool is_abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
  // The GTK side is finished with this call.
  void finish(std::optional<std::string> result, std::string err) {
    {
      std::lock_guard lock(mu);
      if (!abandoned) {
        text = std::move(result);
        error = std::move(err);
        done = true;
      }
    }
    // Runs even for an abandoned call, so the clipboard stops reporting busy once GTK is done with
    // it.
    pending->fetch_sub(1);
    cv.notify_all();
  }
  // Waits for the GTK side; false (and the call abandoned) on timeout.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The predicate covers a finish that happens before the wait starts, and it also covers
    // spurious wakeups.
    if (cv.wait_for(lock, timeout, [&] { return done; })) return true;
    abandoned = true;
    return false;
  }
};

using OpRef = std::shared_ptr<Op>;

// A heap copy of the shared_ptr that can be passed as gpointer. It keeps the Op alive for a
// callback even after the caller has timed out. Each hold is paired with one release.
OpRef* hold(const OpRef& op) { return new OpRef(op); }
void release(gpointer data) { delete static_cast<OpRef*>(data); }

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  OpRef* op = static_cast<OpRef*>(data);
  if (text) (*op)->finish(std::string(text), {});
  else (*op)->finish(std::nullopt, "clipboard holds no text");
  release(data);
}

// UTF8_STRING is taken as stored (GTK's text conversion rewrites line endings
// of text this process owns, which would make it look changed); the other
// text targets go through GTK's conversion.
void on_utf8(GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data) {
  OpRef* op = static_cast<OpRef*>(data);
  const gint length = gtk_selection_data_get_length(selection);
  // A negative length means no data was delivered. In that case, or for any other data type, the
  // request falls back to GTK's text conversion.
  if (length < 0 || gtk_selection_data_get_data_type(selection) != gdk_atom_intern_static_string("UTF8_STRING")) {
    // The hold passes to on_text, which releases it, so it is not released here.
    gtk_clipboard_request_text(clipboard, on_text, data);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
  // A null data pointer yields an empty string instead of reading length bytes from it.
  std::string text(bytes ? bytes : "", bytes ? static_cast<std::size_t>(length) : 0);
  // Keeps only the text before the first NUL.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Invalid UTF-8 sequences are replaced, so callers always receive valid UTF-8.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  (*op)->finish(std::move(text), {});
  release(data);
}

gboolean start_read(gpointer data) {
  // Borrowed from the hold made in run. release frees that hold after this function returns.
  const OpRef& op = *static_cast<OpRef*>(data);
  if (op->is_abandoned()) {
    // Nothing is requested for an abandoned call; finish only lowers the pending count.
    op->finish(std::nullopt, {});
    return G_SOURCE_REMOVE;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) {
    op->finish(std::nullopt, "no clipboard on this display");
    return G_SOURCE_REMOVE;
  }
  // The asynchronous request gets its own hold, released by on_utf8 or on_text.
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"), on_utf8, hold(op));
  return G_SOURCE_REMOVE;
}

// Serves the owned text; the whole bytes, NULs included, for UTF8_STRING.
void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  // Serves the same bytes for every text target, passing the full size so embedded NULs are kept.
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// GTK calls this when clipboard ownership is replaced or cleared, freeing the string handed over
// in start_write.
void drop_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

gboolean start_write(gpointer data) {
  const OpRef& op = *static_cast<OpRef*>(data);
  std::string* text = nullptr;
  {
    std::lock_guard lock(op->mu);
    // Moves the text out under the lock into a heap string that GTK will own on success.
    if (!op->abandoned) text = new std::string(std::move(*op->text));
  }
  if (!text) {
    op->finish(std::nullopt, {});
    return G_SOURCE_REMOVE;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) {
    delete text;
    op->finish(std::nullopt, "no clipboard on this display");
    return G_SOURCE_REMOVE;
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  // A target table covering all of GTK's text targets, built from a temporary list.
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // On success GTK owns `text` and frees it through drop_text when replaced.
  const gboolean owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_text,
                                                     drop_text, text);
  gtk_target_table_free(targets, count);
  if (owned) {
    // An empty string marks success, because write_text treats an empty optional as failure.
    op->finish(std::string(), {});
  } else {
    delete text;
    op->finish(std::nullopt, "clipboard ownership refused");
  }
  return G_SOURCE_REMOVE;
}

class X11Clipboard final : public SystemClipboard {
 public:
  explicit X11Clipboard(std::chrono::milliseconds timeout)
      : timeout_(timeout), pending_(std::make_shared<std::atomic<int>>(0)) {}

  Result<std::string> read_text() override {
    auto op = begin();
    if (!op) return Error("clipboard busy");
    auto outcome = run(op, start_read);
    if (!outcome.ok()) return std::move(outcome).error();
    // No text after a completed call means the GTK side failed, and op->error says why.
    if (!op->text) return Error(op->error);
    return std::move(*op->text);
  }

  Result<void> write_text(const std::string& text) override {
    // The limit comes from serve_text, which passes the size to GTK as a gint.
    if (text.size() > static_cast<std::size_t>(G_MAXINT)) return Error("text too large for the clipboard");
    auto op = begin();
    if (!op) return Error("clipboard busy");
    // Set before the Op is handed over, so start_write finds the text to take.
    op->text = text;
    auto outcome = run(op, start_write);
    if (!outcome.ok()) return outcome;
    if (!op->text) return Error(op->error);
    return {};
  }

 private:
  OpRef begin() {
    // A positive count means an earlier Op, possibly abandoned after a timeout, has not finished
    // on the GTK side yet.
    if (pending_->load() > 0) return nullptr;
    return std::make_shared<Op>(pending_);
  }

  Result<void> run(const OpRef& op, GSourceFunc start) {
    // On the context's own thread, the asynchronous callbacks could only run in the very loop this
    // wait would block. So the Op is finished at once, to undo its pending count, and an error is
    // returned.
    if (g_main_context_is_owner(g_main_context_default())) {
      op->finish(std::nullopt, {});
      return Error("clipboard used from the GTK thread");
    }
    // Queues start on the default context's owner thread. release frees this hold once start has
    // returned.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, start, hold(op), release);
    // On timeout the Op is abandoned. The GTK side can still finish it later and lower the pending
    // count.
    if (!op->wait(timeout_)) return Error("clipboard did not answer in time");
    return {};
  }

  std::chrono::milliseconds timeout_;
  Pending pending_;
};

}  // namespace

std::shared_ptr<SystemClipboard> make_gtk_clipboard(std::chrono::milliseconds timeout) {
  return std::make_shared<X11Clipboard>(timeout);
}

}  // namespace norbe::client
