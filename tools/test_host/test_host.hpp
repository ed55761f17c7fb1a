#pragma once
// A scripted host peer for end-to-end tests and the local demo: registers with
// the signaling server as a host, answers the viewer's offer on webrtcbin,
// accepts its data channels, replies on "auth" as scripted, streams a synthetic
// H.264 test pattern and records what the viewer sends. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::test_host {

using std::chrono::milliseconds;

struct Config {
  // "ws://127.0.0.1:PORT/..."; empty: signaling goes through attach_link().
  std::string signaling_url;
  std::uint32_t host_id = 0;
  bool video = true;
  int width = 320;
  int height = 240;
  int framerate = 15;
  int bitrate = 500000;
  // Stamp every picture with its number and the time it was made (stamp.hpp).
  bool stamp = false;
};

struct Rights {
  bool view = true, control = true, clipboard = true, files = false, audio = false, unattended = false;
};

enum class AuthReply { Accept, Reject, PasswordRequired, NoReply, Garbage };

struct AuthScript {
  AuthReply reply = AuthReply::Accept;
  Rights rights;
  bool unattended = false;
  std::string reject_reason = "bad_password";
  std::string garbage = "this is not json";
  // Set: a client_hello whose password differs (or is missing) is rejected
  // with bad_password instead of the scripted reply.
  std::optional<std::string> password;
};

// Handshake behaviour, for the handshake's edge cases.
struct HandshakeScript {
  bool answer = true;                     // false: never answer
  bool second_answer = false;             // send the answer twice
  bool candidates_before_answer = false;  // hold the answer until candidates went out
  bool bye_instead_of_answer = false;
  std::vector<std::string> extra_before_answer;  // raw JSON texts sent ahead of the answer
  // Sends messages of any size, whatever max-message-size the viewer states.
  bool ignore_message_size_limit = false;
};

struct Received {
  std::string label;
  std::string data;
  bool binary = false;
};

class TestHost {
 public:
  TestHost();
  ~TestHost();  // stop()
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Connects and registers; returns once the server confirmed (or 10 s passed).
  Result<void> start(Config config);
  void stop();

  // Without a URL: the host's signaling frames go to `to_server`; frames from
  // the server are handed in with deliver().
  void attach_link(std::function<void(std::string)> to_server);
  void deliver(std::string frame);

  void set_auth_script(AuthScript s);
  void set_handshake_script(HandshakeScript s);

  // Sends on an open channel of the current session; false if there is none.
  bool send_text(const std::string& label, const std::string& text);
  bool send_binary(const std::string& label, const std::string& bytes);
  bool send_chat(const std::string& text) { return send_text("chat", text); }
  bool send_clip(const std::string& json) { return send_text("clip", json); }
  // Says bye for the current session and drops it.
  bool send_bye();
  // Ends the current session's peer connection without a bye: closes its
  // channels, then stops it.
  bool close_peer();
  // The host vanishes as a killed process does: its ICE transport stops
  // sending and answering at once, nothing is closed and no bye is said.
  bool vanish();

  // What was recorded.
  std::string offer_sdp() const;
  std::string session_id() const;
  std::vector<std::string> channel_labels() const;  // in arrival order
  std::vector<Received> received(const std::string& label) const;
  std::vector<std::string> closed_channels() const;
  std::size_t rtp_packets_sent() const;
  // Pictures made by the video source; with stamping, the last stamped number.
  std::uint64_t frames_made() const;
  std::vector<std::string> frames_from_server() const;

  // Waits; false on timeout.
  bool wait_registered(milliseconds timeout);
  bool wait_offer(milliseconds timeout);
  bool wait_channels_open(std::size_t n, milliseconds timeout);
  bool wait_received(const std::string& label, std::size_t n, milliseconds timeout);
  bool wait_channels_closed(std::size_t n, milliseconds timeout);
  bool wait_rtp_sent(std::size_t n, milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norbe::test_host
