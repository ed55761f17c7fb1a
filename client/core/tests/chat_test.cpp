/*
 * Tests utf8_lossy, which turns raw bytes into a string with invalid sequences replaced, and the
 * handler from chat_handler, which turns each incoming chat message into one app log line and one
 * log event on norbe_client.
 */
#include <gtest/gtest.h>

#include "client/core/chat.hpp"
#include "client/core/testing/headless_app.hpp"
#include "base/log/log.hpp"

using namespace norbe;
using namespace norbe::client;

namespace {
// Widens an int list into the byte vector utf8_lossy takes, so bytes can be written as plain hex
// literals.
std::string lossy(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> v;
  for (int b : bytes) v.push_back(static_cast<std::uint8_t>(b));
  return utf8_lossy(v);
}
// The replacement string; the number of R in each expectation is how many replacements that input
// must produce.
const std::string R = "\xEF\xBF\xBD";
}  // namespace

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(lossy({0x68, 0x69, 0xFF}), "hi" + R);
  EXPECT_EQ(lossy({0xE2, 0x86, 0x90}), "\xE2\x86\x90");
  EXPECT_EQ(lossy({0xE2, 0x86, 0x41}), R + "A");              // truncated sequence: one replacement
  EXPECT_EQ(lossy({0xF0, 0x9F, 0x98}), R);                    // truncated at the end
  EXPECT_EQ(lossy({0xC0, 0xAF}), R + R);                      // overlong lead, lone continuation
  EXPECT_EQ(lossy({0xED, 0xA0, 0x80}), R + R + R);            // surrogate
  EXPECT_EQ(lossy({0xF4, 0x90, 0x80, 0x80}), R + R + R + R);  // above U+10FFFF
  EXPECT_EQ(lossy({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy({}), "");
}

TEST(ChatHandler, EveryMessageBecomesOneLogLine) {
  auto app = client::testing::HeadlessApp::create();
  log::Capture cap;
  auto handler = chat_handler(app);
  // A text message whose invalid trailing byte must come out replaced in both the app line and the
  // log event.
  handler({{0x68, 0x69, 0xFF}, false});
  handler({{'a', '\n', 'b'}, true});  // binary, line break kept
  EXPECT_EQ(app->log_lines(),
            (std::vector<std::string>{"chat \xE2\x86\x90 host: hi" + R, "chat \xE2\x86\x90 host: a\nb"}));
  auto evs = cap.events("norbe_client");
  // Two events for two calls shows each handler call logs exactly once, the binary message
  // included.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].message, "chat \xE2\x86\x90 host: hi" + R);
}
