#pragma once
// An in-process stand-in for a signaling subscription: the viewer's messages go
// straight to a test host and the host's frames come back as session signals.
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "tools/test_host/test_host.hpp"
#include "transport/peer/peer_session.hpp"

namespace norbe::transport::testing {

struct DirectSubscription {
  std::string session = "direct-session";
  rt::Receiver<SessionSignal> queue;
  rt::Sender<SessionSignal> inject;  // the routing side; tests push here too
  test_host::TestHost* host = nullptr;
  bool outgoing_closed = false;
  std::vector<std::string> sent;  // the viewer's frames, in order

  // Applied to the host's answer SDP on its way to the viewer.
  using Rewrite = std::function<std::string(std::string)>;

  explicit DirectSubscription(test_host::TestHost& h, Rewrite rewrite_answer = {}) : host(&h) {
    auto [tx, rx] = rt::unbounded<SessionSignal>();
    queue = std::move(rx);
    inject = tx;
    host->attach_link([tx, rewrite_answer](std::string frame) {
      boost::system::error_code ec;
      auto v = boost::json::parse(frame, ec);
      if (ec || !v.is_object()) return;
      auto& o = v.as_object();
      auto str = [&](const char* k) {
        auto* f = o.if_contains(k);
        return f && f->is_string() ? std::string(f->as_string()) : std::string();
      };
      const std::string type = str("type");
      if (type == "answer")
        tx.send({SessionSignal::Kind::Answer, rewrite_answer ? rewrite_answer(str("sdp")) : str("sdp"), ""});
      else if (type == "ice") tx.send({SessionSignal::Kind::Ice, str("candidate"), ""});
      else if (type == "bye") tx.send({SessionSignal::Kind::Bye, "", ""});
    });
  }
  // Ends the session queue, as the end of the signaling connection does.
  void end_queue() {
    inject.reset();
    host->attach_link([](std::string) {});
  }

  Result<void> send(const std::string& frame) {
    if (outgoing_closed) return Error("signaling connection closed");
    sent.push_back(frame);
    host->deliver(frame);
    return {};
  }
};

}  // namespace norbe::transport::testing

namespace norbe::transport {
template <>
struct SubscriptionTraits<testing::DirectSubscription> {
  using Sub = testing::DirectSubscription;
  static std::string session_id(Sub& s) { return s.session; }
  static auto arm(Sub& s) { return rt::on_recv(s.queue); }
  static SessionSignal read(const SessionSignal& m) { return m; }
  static Result<void> send_offer(Sub& s, const std::string& session, const std::string& sdp) {
    return s.send(boost::json::serialize(boost::json::object{{"type", "offer"}, {"session", session}, {"sdp", sdp}}));
  }
  static Result<void> send_ice(Sub& s, const std::string& session, const std::string& cand) {
    return s.send(
        boost::json::serialize(boost::json::object{{"type", "ice"}, {"session", session}, {"candidate", cand}}));
  }
};
}  // namespace norbe::transport
