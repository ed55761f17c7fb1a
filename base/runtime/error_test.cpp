/*
 * Table-driven checks of Error's three renderings for chains of one, two and three messages,
 * followed by Result::context on a success, a failure and the void result.
 */
#include <gtest/gtest.h>

#include "base/runtime/error.hpp"

namespace norbe {
namespace {

TEST(Error, DisplayChainAndDebugForms) {
  struct Case {
    Error e;
    std::string message, chain, debug;
  };
  // In the third case, two context calls put "session" outermost with two causes, so debug numbers
  // them 0 and 1; the second case has a single cause and stays unnumbered.
  Case cases[] = {
      {Error("boom"), "boom", "boom", "boom"},
      {Error("host 000000042 not online").context("lookup host"), "lookup host",
       "lookup host: host 000000042 not online", "lookup host\n\nCaused by:\n    host 000000042 not online"},
      {Error("URL error: URL scheme not supported").context("signaling connect to http://x").context("session"),
       "session", "session: signaling connect to http://x: URL error: URL scheme not supported",
       "session\n\nCaused by:\n    0: signaling connect to http://x\n    1: URL error: URL scheme not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.chain(), c.chain);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(Error, ResultContextWrapsOnlyFailures) {
  Result<int> ok = 5;
  Result<int> bad = Error("inner");
  // The success keeps 5 unchanged, while the failure gains "outer" in front of "inner".
  auto ok2 = std::move(ok).context("outer");
  auto bad2 = std::move(bad).context("outer");
  ASSERT_TRUE(ok2.ok());
  EXPECT_EQ(*ok2, 5);
  ASSERT_FALSE(bad2.ok());
  EXPECT_EQ(bad2.error().chain(), "outer: inner");
  Result<void> v = Error("x");
  EXPECT_EQ(std::move(v).context("y").error().chain(), "y: x");
}

}  // namespace
}  // namespace norbe
