/*
 * Exercises SessionRoutes and route_session_message with plain queues and no socket. The first
 * test shows that only answer, ice and bye are routed, and only by exact session text. The second
 * shows that replacing, removing or clearing an entry releases its sender, so the queue behind it
 * ends once drained.
 */
#include "transport/signaling/routes.hpp"

#include <gtest/gtest.h>

namespace norbe::transport {
namespace {

ServerMessage answer(std::string s) { return ServerMessage::Answer{SessionId{std::move(s)}, "sdp"}; }

TEST(SessionRoutes, OnlyAnswerIceAndByeAreRoutedByExactSessionText) {
  SessionRoutes routes;
  auto [tx, rx] = rt::unbounded<ServerMessage>();
  routes.insert("s1", tx);
  // After this reset, the routes entry holds the only sender, which is why rx is not ended at the
  // close of the test.
  tx.reset();
  struct Case {
    ServerMessage msg;
    bool routed;
  };
  // Only the first three cases are routed. The other cases fail on either the text ("S1", "s2") or
  // the kind, even when their payload contains "s1".
  Case cases[] = {
      {answer("s1"), true},
      {ServerMessage::Ice{SessionId{"s1"}, "candidate:1"}, true},
      {ServerMessage::Bye{SessionId{"s1"}}, true},
      {answer("S1"), false},  // byte for byte
      {answer("s2"), false},
      {ServerMessage::Offer{SessionId{"s1"}, "sdp"}, false},
      {ServerMessage::LookupOk{HostId{1}, {}, {}, SessionId{"s1"}}, false},
      {ServerMessage::Error{ErrorCode::Internal, "s1"}, false},
  };
  for (const auto& c : cases) {
    auto tx2 = route_session_message(c.msg, routes);
    EXPECT_EQ(tx2.has_value(), c.routed) << c.msg.fmt_debug();
    if (tx2) {
      EXPECT_TRUE(tx2->send(c.msg));
    }
  }
  // Exactly the three routed messages reached rx; the fourth try finds the queue empty.
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(rx.is_ended());  // the entry still holds a sender
}

TEST(SessionRoutes, ReplaceRemoveAndClearEndTheQueues) {
  SessionRoutes routes;
  auto [tx1, rx1] = rt::unbounded<ServerMessage>();
  auto [tx2, rx2] = rt::unbounded<ServerMessage>();
  routes.insert("s1", std::move(tx1));
  // Queues one message on the first queue before the entry is replaced, so its end can be seen
  // only after draining.
  route_session_message(answer("s1"), routes)->send(answer("s1"));
  routes.insert("s1", std::move(tx2));
  EXPECT_EQ(routes.size(), 1u);
  // The old queue ends once its messages are taken.
  EXPECT_FALSE(rx1.is_ended());
  EXPECT_TRUE(rx1.try_recv());
  EXPECT_TRUE(rx1.is_ended());
  EXPECT_FALSE(rx2.is_ended());

  // Removing an unknown session changes nothing.
  routes.remove("nope");
  EXPECT_EQ(routes.size(), 1u);
  routes.remove("s1");
  EXPECT_EQ(routes.size(), 0u);
  EXPECT_TRUE(rx2.is_ended());

  auto [tx3, rx3] = rt::unbounded<ServerMessage>();
  auto [tx4, rx4] = rt::unbounded<ServerMessage>();
  routes.insert("a", std::move(tx3));
  routes.insert("b", std::move(tx4));
  routes.clear();
  EXPECT_EQ(routes.size(), 0u);
  EXPECT_TRUE(rx3.is_ended());
  EXPECT_TRUE(rx4.is_ended());
  // After clear, no session is routed any more.
  EXPECT_FALSE(route_session_message(answer("a"), routes));
}

}  // namespace
}  // namespace norbe::transport
