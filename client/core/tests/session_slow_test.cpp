// The authentication reply timeout, at its real length.
#include "client/core/tests/session_fixture.hpp"

using namespace norbe;
using namespace norbe::client::testing;

TEST_F(SessionTest, NoAuthReplyWithinFifteenSecondsEndsTheSession) {
  test_host::AuthScript silent;
  silent.reply = test_host::AuthReply::NoReply;
  auto& host = start_host(silent);
  connect();
  ASSERT_TRUE(host.wait_received("auth", 1, 10s));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_status(status_error("auth reply timed out"), 25s));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, 14500ms);
  EXPECT_LT(waited, 17s);
  EXPECT_EQ(session_lines(app->log_lines()).back(), "session error: auth reply timed out");
  EXPECT_EQ(ended_with_error(), (std::vector<std::string>{"auth reply timed out"}));
}

// A host that vanishes says nothing more: ICE finds it gone after one
// keepalive period (about 25 s) and its unanswered checks.
TEST_F(SessionTest, AVanishedHostEndsTheSessionWithError) {
  auto& host = start_host();
  connect();
  test_host::Rights rights;
  ASSERT_TRUE(wait_status(connected_status(rights, false)));
  ASSERT_TRUE(host.vanish());
  expect_peer_lost(rights, 100s);
}
