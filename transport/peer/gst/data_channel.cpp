// Adapts a webrtcbin data channel to the DataChannel interface. The signal callbacks never touch
// the GstDataChannel itself. Each connection carries its own heap copy of a shared_ptr to Slots,
// which holds the handlers, the label and the oversize flag under one mutex, so the callbacks keep
// working state while the wrapper is torn down. Handlers are copied out under the lock and run
// outside it, so a handler may install other handlers without deadlocking. The destructor
// disconnects the three signals before it drops its reference to the channel.
#define GST_USE_UNSTABLE_API 1
#include "transport/peer/gst/data_channel.hpp"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>

#include "base/log/log.hpp"

namespace norbe::transport {

struct GstDataChannel::Slots {
  std::mutex mu;
  // Held by shared_ptr so that deliver keeps the handler it picked alive while on_message installs
  // another.
  std::shared_ptr<std::function<void(DataChannelMessage)>> message;
  std::vector<std::shared_ptr<std::function<void()>>> open;  // not yet run
  std::string label;
  bool in_oversized = false;  // the last message was dropped for its size

  void deliver(DataChannelMessage m) {
    std::shared_ptr<std::function<void(DataChannelMessage)>> h;
    {
      std::lock_guard lock(mu);
      // Only a message over the limit, or a piece of one, is longer; one
      // WARN for each run of them.
      if (m.data.size() > kMaxMessageSize) {
        if (!in_oversized)
          log::warn("norbe_transport::peer", "oversized data channel message dropped",
                    {{"label", label}, {"limit", std::to_string(kMaxMessageSize)}});
        in_oversized = true;
        return;
      }
      // A message of normal size ends the run, so the next oversized one warns again.
      in_oversized = false;
      h = message;
    }
    // Called outside the lock, so the handler may itself call on_message.
    if (h && *h) (*h)(std::move(m));
  }
  void opened() {
    std::vector<std::shared_ptr<std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      // The swap empties the list, so a second on-open signal finds nothing to run. Each wrapper
      // also guards itself with its once flag.
      run.swap(open);
    }
    for (auto& h : run)
      if (*h) (*h)();
  }
};

namespace {

using SlotsPtr = std::shared_ptr<GstDataChannel::Slots>;

// GLib calls this when a connection goes away, which releases that connection's share of Slots.
void free_slots(gpointer data, GClosure*) { delete static_cast<SlotsPtr*>(data); }

void on_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  DataChannelMessage m;
  // A null string from the signal arrives as an empty text message.
  if (text) m.data.assign(text, text + std::char_traits<char>::length(text));
  (*static_cast<SlotsPtr*>(data))->deliver(std::move(m));
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannelMessage m;
  m.is_binary = true;
  if (bytes) {
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    if (p) m.data.assign(p, p + n);
  }
  (*static_cast<SlotsPtr*>(data))->deliver(std::move(m));
}

void on_open_signal(GstWebRTCDataChannel*, gpointer data) { (*static_cast<SlotsPtr*>(data))->opened(); }

gulong connect(GstWebRTCDataChannel* ch, const char* signal, GCallback cb, const SlotsPtr& slots) {
  // Each connection gets its own SlotsPtr copy, which free_slots deletes when the handler is
  // disconnected or the channel is destroyed.
  return g_signal_connect_data(ch, signal, cb, new SlotsPtr(slots), free_slots, GConnectFlags(0));
}

}  // namespace

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))), slots_(std::make_shared<Slots>()) {
  // channel_ is declared before slots_, so it is already set here. The label is cached for the
  // oversize warning, which runs on a stack thread.
  slots_->label = label();
  message_string_id_ = connect(channel_, "on-message-string", G_CALLBACK(on_string), slots_);
  message_data_id_ = connect(channel_, "on-message-data", G_CALLBACK(on_data), slots_);
  open_id_ = connect(channel_, "on-open", G_CALLBACK(on_open_signal), slots_);
}

// Disconnecting releases the callbacks' SlotsPtr copies. Slots itself goes when the last copy
// does.
GstDataChannel::~GstDataChannel() {
  g_signal_handler_disconnect(channel_, message_string_id_);
  g_signal_handler_disconnect(channel_, message_data_id_);
  g_signal_handler_disconnect(channel_, open_id_);
  g_object_unref(channel_);
}

std::string GstDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  // A channel without a label yields an empty string, and the copy is taken before g_free.
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

DataChannelState GstDataChannel::ready_state() const {
  // Closed is what remains if the property read leaves the value untouched, and any state outside
  // the known four also maps to Closed.
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    default: return DataChannelState::Closed;
  }
}

Result<void> GstDataChannel::send_text(std::string_view text) {
  // webrtcbin raises a critical for a send on a channel that is not open.
  if (!is_open()) return Error("DataChannel is not opened");
  // The copy gives the C call a NUL-terminated string.
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &err)) {
    Error e(err ? err->message : "data channel send failed");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

Result<void> GstDataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (!is_open()) return Error("DataChannel is not opened");
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &err);
  // g_bytes_new copies the span, so our reference is released whatever the send returned.
  g_bytes_unref(bytes);
  if (!ok) {
    Error e(err ? err->message : "data channel send failed");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

void GstDataChannel::on_message(std::function<void(DataChannelMessage)> handler) {
  auto h = std::make_shared<std::function<void(DataChannelMessage)>>(std::move(handler));
  std::lock_guard lock(slots_->mu);
  slots_->message = std::move(h);
}

void GstDataChannel::on_open(std::function<void()> handler) {
  // Install first, then look at the state: whichever of the signal and the check
  // comes first runs the handler; the flag keeps it to one run.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The wrapper moves the handler out before calling it, so the captured callable and what it
  // holds are freed after its one run.
  auto h = std::make_shared<std::function<void()>>([once, handler = std::move(handler)]() mutable {
    if (once->exchange(true)) return;
    auto run = std::move(handler);
    handler = nullptr;
    if (run) run();
  });
  {
    std::lock_guard lock(slots_->mu);
    slots_->open.push_back(h);
  }
  // If the signal ran between the push and this check, the wrapper has already fired and the call
  // below does nothing. Removing it first keeps opened from calling it again.
  if (is_open()) {
    {
      std::lock_guard lock(slots_->mu);
      std::erase(slots_->open, h);
    }
    (*h)();
  }
}

void GstDataChannel::close() {
  const auto st = ready_state();
  // When the channel is already Closing or Closed, a second close does nothing.
  if (st == DataChannelState::Closing || st == DataChannelState::Closed) return;
  gst_webrtc_data_channel_close(channel_);
}

}  // namespace norbe::transport
