#include "transport/messages/json.hpp"

#include <gtest/gtest.h>

namespace {
using norbe::json::Value;

TEST(JsonSmoke, RoundTrip) {
  auto v = norbe::json::parse(R"({"a":[1,-2,3.5,true,null,"x\u0001"]})");
  ASSERT_TRUE(v.ok()) << v.error().chain();
  EXPECT_EQ(norbe::json::write(*v), R"({"a":[1,-2,3.5,true,null,"x\u0001"]})");
}
}  // namespace
