#pragma once
// A signaling server for tests, on 127.0.0.1 and a random port, plain ws or
// wss. It runs on a thread of its own; every call here is thread-safe.
//
// What it does with each text frame it receives (in this order):
//   1. records it (received(), with the connection's index);
//   2. when a script is set for the frame's "type", sends the scripted frames
//      on that connection and stops there;
//   3. in relay mode (the default) answers like a small real server:
//        register {host_id,...}  -> register_challenge {nonce}
//        register_answer         -> registered {host_id}   (no signature check)
//        lookup {host_id}        -> lookup_ok {host_id, fingerprint, version,
//                                   session "s1", "s2", ...} when that host
//                                   registered, else not_found {host_id}
//        turn_creds              -> the creds set by set_turn_creds (default:
//                                   no URLs); set_turn_creds(nullopt): silence
//        offer/answer/ice/bye    -> the same message, as the server's variant,
//                                   to the other end of that session (viewer
//                                   <-> host); unknown session: error
//                                   {bad_message}
//      A frame that is not a client message gets error {bad_message}.
// Binary frames and pongs are recorded and otherwise ignored. Tests can push any frame
// (text, binary, close, or an oversize text) and drop a connection's TCP
// without a close frame. A script that holds silence() makes the connection
// stop answering: nothing is read or sent after it, while the socket stays
// open until the client closes it. Connections are numbered 0, 1, ... as they
// are accepted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/messages/signaling.hpp"

namespace norbe::testing {

struct WsFrame {
  // Ping is sent only; Pong is only recorded (the client's answers to pings).
  enum class Kind { Text, Binary, Close, Ping, Pong, Silence };
  Kind kind = Kind::Text;
  std::string data;  // payload, or the close reason
  uint16_t close_code = 1000;
  size_t fragment = 0;  // > 0: a text sent as frames of at most this many bytes

  static WsFrame text(std::string s) { return {Kind::Text, std::move(s), 1000}; }
  static WsFrame binary(std::string s) { return {Kind::Binary, std::move(s), 1000}; }
  static WsFrame close(uint16_t code = 1000, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  static WsFrame ping(std::string payload) { return {Kind::Ping, std::move(payload), 1000}; }
  // One text message of `bytes` bytes (to exceed a client's limits), in one
  // frame or in frames of at most `fragment` bytes.
  static WsFrame oversize(size_t bytes, size_t fragment = 0) {
    return {Kind::Text, std::string(bytes, 'a'), 1000, fragment};
  }
  // In a script: the connection goes silent here (see above).
  static WsFrame silence() { return {Kind::Silence, {}, 1000}; }
  static WsFrame message(const transport::ServerMessage& m) { return text(m.serialize()); }
};

struct ReceivedFrame {
  size_t conn = 0;
  WsFrame frame;
};

// The opening request of one connection: method, target, headers in order.
struct HandshakeRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestSignalingServer {
 public:
  enum class HandshakeMode { Accept, Stall, Reject };
  struct Options {
    // wss when both are set (PEM).
    std::string tls_cert_pem;
    std::string tls_key_pem;
    bool relay = true;
    HandshakeMode handshake = HandshakeMode::Accept;
    unsigned reject_status = 403;  // for HandshakeMode::Reject
  };

  TestSignalingServer();
  explicit TestSignalingServer(Options options);
  ~TestSignalingServer();  // closes everything and joins its thread
  TestSignalingServer(const TestSignalingServer&) = delete;
  TestSignalingServer& operator=(const TestSignalingServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}", or "wss://localhost:{port}{path}" with TLS.
  std::string url(const std::string& path = "/") const;

  // On a text frame whose "type" is `type`, send `replies` instead of relaying.
  void script(const std::string& type, std::vector<WsFrame> replies);
  void clear_script(const std::string& type);
  // The relay's answer to turn_creds; nullopt: no answer at all.
  void set_turn_creds(std::optional<transport::ServerMessage::TurnCreds> creds);

  // Sends a frame on connection `conn` (default: the latest accepted).
  void push(WsFrame frame, std::optional<size_t> conn = std::nullopt);
  // Closes the connection's socket without a close frame.
  void drop(std::optional<size_t> conn = std::nullopt);

  std::vector<ReceivedFrame> received() const;
  // The text frames of one connection, in order.
  std::vector<std::string> texts(size_t conn) const;
  std::vector<HandshakeRecord> handshakes() const;
  size_t connections() const;  // accepted so far (TCP)
  bool is_open(size_t conn) const;

  // Bounded waits from the test's thread; false on timeout.
  bool wait_received(size_t total, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_closed(size_t conn, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norbe::testing
