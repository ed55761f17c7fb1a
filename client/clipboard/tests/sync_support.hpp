#pragma once
// Fakes around clipboard synchronisation: a recording "clip" channel that also
// delivers host messages, and a clipboard wrapper that tells when the worker
// has let go of it (the worker's end).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "client/clipboard/clip_channel.hpp"
#include "client/clipboard/system_clipboard.hpp"

namespace norbe::client::testing {

class FakeClipChannel final : public ClipChannel {
 public:
  Result<void> send_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fail_sends_ > 0) {
      --fail_sends_;
      return Error("DataChannel is not opened");
    }
    sent_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  void on_message(std::function<void(std::vector<std::uint8_t>)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // The host sends one message (bytes as given, text or binary alike).
  void deliver(const std::string& bytes) {
    std::function<void(std::vector<std::uint8_t>)> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // The stack lets go of the handler, as when the channel is released.
  void drop_handler() {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  bool has_handler() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }
  void fail_next_sends(int n) {
    std::lock_guard lock(mu_);
    fail_sends_ = n;
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits (bounded) until at least `n` messages were sent.
  bool wait_sent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::function<void(std::vector<std::uint8_t>)> handler_;
  int fail_sends_ = 0;
};

// Set when the last holder of a TrackedClipboard lets it go.
struct ReleaseFlag {
  std::atomic<int> reads{0};  // reads made through the tracked clipboard
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::chrono::steady_clock::time_point at;
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return released; });
  }
};

class TrackedClipboard final : public SystemClipboard {
 public:
  TrackedClipboard(std::shared_ptr<SystemClipboard> inner, std::shared_ptr<ReleaseFlag> flag)
      : inner_(std::move(inner)), flag_(std::move(flag)) {}
  ~TrackedClipboard() override {
    std::lock_guard lock(flag_->mu);
    flag_->released = true;
    flag_->at = std::chrono::steady_clock::now();
    flag_->cv.notify_all();
  }
  Result<std::string> read_text() override {
    auto r = inner_->read_text();
    flag_->reads.fetch_add(1);
    return r;
  }
  Result<void> write_text(const std::string& text) override { return inner_->write_text(text); }

 private:
  std::shared_ptr<SystemClipboard> inner_;
  std::shared_ptr<ReleaseFlag> flag_;
};

// An in-memory clipboard whose reads and writes can be made to fail.
class MemoryClipboard final : public SystemClipboard {
 public:
  Result<std::string> read_text() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_reads_ || !text_) return Error("clipboard holds no text");
    return *text_;
  }
  Result<void> write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) return Error("clipboard occupied");
    text_ = text;
    return {};
  }
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void fail_reads(bool f) {
    std::lock_guard lock(mu_);
    fail_reads_ = f;
  }
  void fail_writes(bool f) {
    std::lock_guard lock(mu_);
    fail_writes_ = f;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  int reads_ = 0;
};

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace norbe::client::testing
