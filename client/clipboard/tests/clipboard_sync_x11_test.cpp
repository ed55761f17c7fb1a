// Clipboard sync against the real X CLIPBOARD selection, with xclip as the
// other program on this machine.
#include <gtest/gtest.h>

#include "client/clipboard/gtk/gtk_clipboard.hpp"
#include "client/clipboard/tests/sync_fixture.hpp"
#include "client/clipboard/tests/x11_support.hpp"
#include "base/log/log.hpp"

namespace norbe::client {
namespace {

using namespace testing;

// "already there" is on the clipboard before the worker starts, so it is its start value and never
// sent; recopying identical text sends nothing, and text with CR LF and quotes is sent escaped.
TEST(ClipboardSyncX11, LocalChangesAreSentOnceAndTheStartValueNever) {
  NORBE_REQUIRE_DISPLAY();
  other_program_copies("already there");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());

  other_program_copies("copied here");
  ASSERT_TRUE(sync.channel->wait_sent(1));
  // Copying the same text again is no change.
  other_program_copies("copied here");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("copied here")});

  other_program_copies("dos\r\nline \"quoted\"");
  ASSERT_TRUE(sync.channel->wait_sent(2));
  // text_json takes already-escaped JSON text, so the raw string spells \r\n and \" as they must
  // appear in the message.
  EXPECT_EQ(sync.sent().back(), text_json(R"(dos\r\nline \"quoted\")"));
}

TEST(ClipboardSyncX11, HostTextIsWrittenAndNotEchoed) {
  NORBE_REQUIRE_DISPLAY();
  other_program_copies("local");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  // The host text goes to the real X CLIPBOARD, where xclip must paste it, and the worker must not
  // send it back.
  sync.host_sends(text_json("from the host ✓"));
  EXPECT_TRUE(eventually([] { return other_program_pastes() == "from the host ✓"; }));
  std::this_thread::sleep_for(QUIET);
  EXPECT_TRUE(sync.sent().empty());

  // A later local copy of the old text is a change again.
  other_program_copies("local");
  ASSERT_TRUE(sync.channel->wait_sent(1));
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("local")});
}

TEST(ClipboardSyncX11, HostTextWithNulIsWrittenWholeAndTheCutTextSentBack) {
  NORBE_REQUIRE_DISPLAY();
  other_program_copies("local");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  sync.host_sends(text_json(R"(before\u0000after)"));
  EXPECT_TRUE(eventually([] { return other_program_pastes() == std::string("before\0after", 12); }));
  ASSERT_TRUE(sync.channel->wait_sent(1));
  std::this_thread::sleep_for(QUIET);
  // read_text cuts at the first NUL, so the worker reads "before", which differs from what it
  // wrote, and sends it back once.
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("before")});
}

TEST(ClipboardSyncX11, RequestIsAnsweredWithTheCurrentTextEvenWhenUnchanged) {
  NORBE_REQUIRE_DISPLAY();
  other_program_copies("same as ever");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  sync.host_sends(R"({"type":"request"})");
  ASSERT_TRUE(sync.channel->wait_sent(1));
  // A request is answered even when nothing changed; this message uses the array form and the next
  // one puts fields out of order with a null value, and both must be accepted.
  sync.host_sends(R"(["text","x"])");  // array form; then asked again
  EXPECT_TRUE(eventually([] { return other_program_pastes() == "x"; }));
  sync.host_sends(R"({"value":null,"type":"request"})");
  ASSERT_TRUE(sync.channel->wait_sent(2));
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(sync.sent(), (std::vector<std::string>{text_json("same as ever"), text_json("x")}));

  // Without text on the clipboard a request gets no answer.
  other_program_copies(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  std::this_thread::sleep_for(QUIET);
  sync.host_sends(R"({"type":"request"})");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(sync.sent().size(), 2u);
}

TEST(ClipboardSyncX11, ImageFromTheHostLeavesTheClipboardAlone) {
  NORBE_REQUIRE_DISPLAY();
  log::Capture capture;
  other_program_copies("keep me");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  // An image message must leave the clipboard as it is, send nothing and log nothing.
  sync.host_sends(R"({"type":"image_png","value":"iVBORw0KGgo="})");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(other_program_pastes(), "keep me");
  EXPECT_TRUE(sync.sent().empty());
  EXPECT_TRUE(capture.events("norbe_client").empty());
}

TEST(ClipboardSyncX11, StartReadWithoutTextMakesTheFirstTextAChange) {
  NORBE_REQUIRE_DISPLAY();
  // The start read fails with no text on the clipboard, so the first text copied afterwards counts
  // as a change and is sent.
  other_program_copies(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  other_program_copies("first text");
  ASSERT_TRUE(sync.channel->wait_sent(1));
  EXPECT_EQ(sync.sent(), std::vector<std::string>{text_json("first text")});
}

TEST(ClipboardSyncX11, AfterTeardownTheWorkerEndsAndHostTextIsNotWritten) {
  NORBE_REQUIRE_DISPLAY();
  other_program_copies("before teardown");
  RunningSync sync(make_gtk_clipboard(SLOW_MACHINE_BOUND));
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync.stop(2s));
  EXPECT_LT(sync.released->at - stopped, 800ms);  // one polling period plus a clipboard call

  // After teardown host text is not written and a local copy is not sent, so xclip still pastes
  // its own text.
  sync.host_sends(text_json("too late"));
  other_program_copies("changed after");
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(other_program_pastes(), "changed after");
  EXPECT_TRUE(sync.sent().empty());
}

}  // namespace
}  // namespace norbe::client
