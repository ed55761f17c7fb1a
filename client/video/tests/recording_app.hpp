/*
 * A test application handle that stores every emitted event under a mutex, and a video channel
 * that stores each sent message, can be set to fail every later send with a fixed error text, and
 * lets a test block until enough messages have arrived. The eventually helper polls a predicate
 * every 5 ms until it holds or the timeout passes, then checks it once more so a predicate that
 * turns true right at the deadline still counts.
 */
#pragma once
// An application handle and a video channel that record what they get.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/app_handle.hpp"

namespace norbe::client::testing {

class RecordingApp : public AppHandle {
 public:
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
  SessionState& state() override { std::abort(); }  // the video tasks never touch it
  std::shared_ptr<VideoChannel> resolve_channel(const json::Value&) override { return nullptr; }
  std::shared_ptr<SystemClipboard> system_clipboard() override { return nullptr; }

  // The page log lines, as JSON string literals decoded back (plain ASCII here).
  std::vector<std::string> log_lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Keeps only LOG_EVENT events whose payload has at least two characters and drops its first
    // and last character; a payload "ok" in quotes gives ok, and escapes are left as they are.
    for (const auto& [name, payload] : events_)
      if (name == LOG_EVENT && payload.size() >= 2) out.push_back(payload.substr(1, payload.size() - 2));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class RecordingChannel : public VideoChannel {
 public:
  Result<void> send(std::vector<std::uint8_t> message) override {
    std::lock_guard lock(mu_);
    // After fail_with, every send returns that error and the message is neither stored nor counted
    // by wait_for_count.
    if (fail_) return Error(*fail_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
    return {};
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns false when the timeout passes with fewer than n messages; each stored message wakes
    // the wait through notify_all in send.
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> fail_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

// Polls `pred` until it holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a predicate that turned true during the final sleep
  // still counts.
  return pred();
}

}  // namespace norbe::client::testing
