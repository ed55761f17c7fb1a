#pragma once
// A viewer (headless app), the test signaling server and the scripted test
// host, all on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/testing/headless_app.hpp"
#include "tools/signaling_server/test_signaling_server.hpp"
#include "tools/test_host/test_host.hpp"
#include "base/log/log.hpp"
#include "transport/messages/datachannel.hpp"
#include "transport/messages/signaling.hpp"

namespace norbe::client::testing {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kHostId = 123456789;
inline const std::string kPassword = "pw-\"Secret\"-7731";

inline std::string status_error(const std::string& chain) {
  return "{\"kind\":\"error\",\"message\":" + json::quote(chain) + "}";
}
inline const std::string kClosed = R"({"kind":"closed"})";
inline const std::string kConnecting = R"({"kind":"connecting"})";

inline std::string connected_status(const test_host::Rights& r, bool unattended) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(R"({"kind":"connected","permissions":{"audio":)") + b(r.audio) +
         ",\"clipboard\":" + b(r.clipboard) + ",\"control\":" + b(r.control) + ",\"files\":" + b(r.files) +
         ",\"unattended\":" + b(r.unattended) + ",\"view\":" + b(r.view) + "},\"unattended\":" + b(unattended) + "}";
}

// "11:11:...:11", the display form of the fingerprint the test host registers.
inline std::string host_fingerprint_text() {
  transport::CertFingerprint fp;
  fp.bytes.fill(0x11);
  return fp.fmt();
}

inline json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (auto& [k, val] : members) v.set(k, val);
  return v;
}

// Log lines without those of the video tasks, which run beside the session.
inline std::vector<std::string> session_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.rfind("video track", 0) != 0 && l.rfind("first frame decoded", 0) != 0) out.push_back(l);
  return out;
}

class SessionTest : public ::testing::Test {
 public:
  std::unique_ptr<norbe::testing::TestSignalingServer> server = std::make_unique<norbe::testing::TestSignalingServer>();
  std::shared_ptr<HeadlessApp> app = HeadlessApp::create();
  std::shared_ptr<RecordingVideoChannel> video;
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  log::Capture capture;
  std::vector<std::unique_ptr<test_host::TestHost>> hosts;

  void SetUp() override {
    auto [ch, arg] = app->add_channel();
    video = ch;
    auto r = app->invoke("register_video_channel", args({{"channel", arg}}));
    ASSERT_TRUE(r && r->ok);
    app->set_clipboard(clipboard);
  }

  void TearDown() override {
    // Leave no session running into the next test.
    (void)app->invoke("disconnect", json::Value::object());
    for (auto& h : hosts) h->stop();
    // Nothing secret reached the log or the page, at any level.
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.target << ": " << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kPassword), std::string::npos) << f.name;
    }
    for (const auto& e : app->events()) EXPECT_EQ(e.payload.find("Secret"), std::string::npos) << e.payload;
  }

  test_host::TestHost& start_host(test_host::AuthScript auth = {}, test_host::HandshakeScript hs = {},
                                  std::uint32_t id = kHostId) {
    hosts.push_back(std::make_unique<test_host::TestHost>());
    auto& h = *hosts.back();
    h.set_auth_script(auth);
    h.set_handshake_script(hs);
    test_host::Config cfg;
    cfg.signaling_url = server->url();
    cfg.host_id = id;
    auto r = h.start(cfg);
    EXPECT_TRUE(r) << r.error().chain();
    return h;
  }

  void connect(const std::string& host_id = "123 456 789", std::optional<std::string> password = kPassword) {
    auto r = app->invoke("connect_to_host", args({{"signaling", server->url()},
                                                  {"hostId", host_id},
                                                  {"password", password ? json::Value(*password) : json::Value()}}));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok) << r->json_or_error;
    EXPECT_EQ(r->json_or_error, "null");
  }

  bool wait_status(const std::string& s, std::chrono::milliseconds t = 20s) { return app->wait_for_status(s, t); }

  std::string dialing_line() const { return "dialing " + server->url() + " for host 123 456 789"; }

  // Each WARN "session ended with error" of the client, in order.
  std::vector<std::string> ended_with_error() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events("norbe_client"))
      if (e.level == log::Level::Warn && e.message == "session ended with error") out.push_back(*e.field("error"));
    return out;
  }

  // The chat handler is installed just after the connected status; a message
  // that beats it is dropped by the stack, so the host repeats until one shows.
  bool chat_until_shown(test_host::TestHost& host, const std::string& text) {
    const std::string line = "chat \xE2\x86\x90 host: " + text;
    return app->wait_for(
        [&](auto&) {
          EXPECT_TRUE(host.send_chat(text));
          std::this_thread::sleep_for(100ms);
          auto lines = app->log_lines();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        5s);
  }

  // The session ended because the peer connection was lost, and nothing else.
  void expect_peer_lost(const test_host::Rights& rights, std::chrono::milliseconds within) {
    ASSERT_TRUE(wait_status(status_error("peer connection lost"), within))
        << ::testing::PrintToString(app->log_lines());
    EXPECT_EQ(session_lines(app->log_lines()).back(), "session error: peer connection lost");
    EXPECT_EQ(app->statuses(), (std::vector<std::string>{kConnecting, connected_status(rights, false),
                                                         status_error("peer connection lost")}));
    EXPECT_EQ(ended_with_error(), (std::vector<std::string>{"peer connection lost"}));
  }

  // The decode task has shown its first picture in the log.
  bool wait_first_picture(std::chrono::milliseconds t = 10s) {
    return app->wait_for(
        [&](auto&) {
          for (const auto& l : app->log_lines())
            if (l.rfind("first frame decoded", 0) == 0) return true;
          return false;
        },
        t);
  }

  // No status or log line arrives for a while.
  void expect_quiet(std::chrono::milliseconds t = 700ms) {
    const size_t n = app->events().size();
    std::this_thread::sleep_for(t);
    auto evs = app->events();
    EXPECT_EQ(evs.size(), n);
    for (size_t i = n; i < evs.size(); ++i) ADD_FAILURE() << evs[i].name << " " << evs[i].payload;
  }
};

}  // namespace norbe::client::testing
