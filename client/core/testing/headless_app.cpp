/*
 * Implements the windowless test shell: a video channel that records or refuses frames, a
 * clipboard held in memory, and an app that records each emitted event under one mutex and wakes
 * waiters through a condition variable. Tests run commands with invoke, which hands them to
 * command_router and blocks on a promise until the reply callback fires. Then they poll the
 * recorded events with wait_for and its status and log variants. Every accessor returns a copy
 * taken under the lock, so tests can inspect results while a session keeps emitting.
 */
#include "client/core/testing/headless_app.hpp"

#include <future>

namespace norbe::client::testing {

Result<void> RecordingVideoChannel::send(std::vector<std::uint8_t> message) {
  std::lock_guard lock(mu_);
  // After close_page, sends are counted and refused instead of recorded, so a test can see how
  // many frames still arrived after the page was gone.
  if (closed_) {
    ++refused_;
    return Error("channel closed: the page is gone");
  }
  messages_.push_back(std::move(message));
  return {};
}
void RecordingVideoChannel::close_page() {
  std::lock_guard lock(mu_);
  closed_ = true;
}
bool RecordingVideoChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
size_t RecordingVideoChannel::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}
std::vector<std::vector<std::uint8_t>> RecordingVideoChannel::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}
size_t RecordingVideoChannel::count() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}
void RecordingVideoChannel::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

Result<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mu_);
  // Only an absent value fails; after set(""), the empty string is returned as text.
  if (!text_) return Error(std::string("clipboard holds no text"));
  return *text_;
}
Result<void> MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mu_);
  // A write both becomes the current text for later reads and joins the history; set changes the
  // text without adding to writes().
  text_ = text;
  writes_.push_back(text);
  return {};
}
void MemoryClipboard::set(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}
std::vector<std::string> MemoryClipboard::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// Built with new because the constructor is private; shared ownership is needed for
// shared_from_this in invoke.
std::shared_ptr<HeadlessApp> HeadlessApp::create() { return std::shared_ptr<HeadlessApp>(new HeadlessApp()); }

Result<void> HeadlessApp::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mu_);
    // A failing emit returns before recording and wakes no waiter.
    if (fail_) return Error(*fail_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  // Notified after the lock is released, so woken waiters can take mu_ at once.
  cv_.notify_all();
  return {};
}

std::shared_ptr<VideoChannel> HeadlessApp::resolve_channel(const json::Value& arg) {
  // Anything but an object with an unsigned integer "__channel", or an id never handed out,
  // resolves to null.
  const json::Value* id = arg.is_object() ? arg.find("__channel") : nullptr;
  if (!id || !id->is_u64()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = channels_.find(id->as_u64());
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<SystemClipboard> HeadlessApp::system_clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

std::pair<std::shared_ptr<RecordingVideoChannel>, json::Value> HeadlessApp::add_channel() {
  auto ch = std::make_shared<RecordingVideoChannel>();
  std::lock_guard lock(mu_);
  // Ids count up from 1 and nothing here removes entries, so the first call yields
  // {"__channel":1}, the next 2.
  std::uint64_t id = next_channel_++;
  channels_[id] = ch;
  json::Value arg = json::Value::object();
  arg.set("__channel", json::Value(id));
  return {ch, std::move(arg)};
}

void HeadlessApp::set_clipboard(std::shared_ptr<SystemClipboard> clipboard) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(clipboard);
}

void HeadlessApp::fail_emits(std::optional<std::string> error_text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error_text);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> HeadlessApp::payloads(std::string_view event) const {
  std::vector<std::string> out;
  // events() copies under the lock, so this filter runs without holding mu_.
  for (auto& e : events())
    if (e.name == event) out.push_back(e.payload);
  return out;
}

std::vector<std::string> HeadlessApp::log_lines() const {
  std::vector<std::string> out;
  for (auto& p : payloads("norbe://log")) {
    auto v = json::parse(p);
    // A payload that is not a JSON string becomes a marker line instead of being dropped, keeping
    // the count and order of log lines.
    out.push_back(v && v->is_string() ? v->as_string() : "<not a JSON string: " + p + ">");
  }
  return out;
}

std::vector<std::string> HeadlessApp::statuses() const { return payloads("norbe://status"); }

void HeadlessApp::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool HeadlessApp::wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                           std::chrono::milliseconds timeout) {
  // The predicate runs without the lock (it may call back into this app or
  // look at other objects), and is re-checked at least every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before any wait, so a predicate that already holds returns at once.
    if (pred(events())) return true;
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The final check uses a copy taken under the same lock as the time check, then runs the
      // predicate unlocked.
      auto last = events_;
      lock.unlock();
      return pred(last);
    }
    // Wakes on each emit or when the slice runs out; with a 120 ms timeout and no events, the
    // slices are 50, 50 and 20 ms.
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }
}

bool HeadlessApp::wait_for_status(const std::string& status, std::chrono::milliseconds timeout, size_t from) {
  return wait_for(
      [&](const std::vector<EmittedEvent>& evs) {
        size_t n = 0;
        // n counts only status events, so with from = 2 the first two statuses are skipped and the
        // third onward may match.
        for (auto& e : evs)
          if (e.name == "norbe://status" && n++ >= from && e.payload == status) return true;
        return false;
      },
      timeout);
}

bool HeadlessApp::wait_for_log(const std::string& line, std::chrono::milliseconds timeout) {
  // Log payloads are stored as JSON text, so the line is compared in quoted form instead of
  // decoding each payload.
  const std::string quoted = json::quote(line);
  return wait_for(
      [&](const std::vector<EmittedEvent>& evs) {
        for (auto& e : evs)
          if (e.name == "norbe://log" && e.payload == quoted) return true;
        return false;
      },
      timeout);
}

std::optional<CommandReply> HeadlessApp::invoke(const std::string& name, json::Value args,
                                                std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  // The reply callback holds the promise, so a reply that comes after the timeout still has a live
  // promise to fill.
  bool taken = command_router(shared_from_this(), name, std::move(args),
                              [promise](CommandReply r) { promise->set_value(std::move(r)); });
  if (!taken) return std::nullopt;
  // Blocks this plain thread for at most the timeout.
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace norbe::client::testing
