/*
 * Runs the GTK clipboard against a real X CLIPBOARD selection, with the GtkLoop thread as the GTK
 * main loop and xclip as the other program. The tests cover reading UTF-8 and Latin-1 sources,
 * serving written text to others, NUL handling and an image-only clipboard. They also cover the
 * timeout and "busy" failures while the main loop is stalled. Each test needs a display and is
 * skipped without one.
 */
#include "client/clipboard/gtk/gtk_clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "client/clipboard/tests/x11_support.hpp"

namespace norbe::client {
namespace {

using namespace std::chrono_literals;
using testing::GtkLoop;
using testing::other_program_copies;
using testing::other_program_pastes;
using testing::SLOW_MACHINE_BOUND;

TEST(GtkClipboard, ReadsWhatAnotherProgramCopied) {
  NORBE_REQUIRE_DISPLAY();
  auto clip = make_gtk_clipboard(SLOW_MACHINE_BOUND);
  for (const std::string text : {"plain", "Grüße — 世界 🎉", "two\r\nlines\n"}) {
    other_program_copies(text);
    auto got = clip->read_text();
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, text);
  }
  // A Latin-1 STRING source is converted.
  other_program_copies("caf\xe9", "STRING");
  auto got = clip->read_text();
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(*got, "caf\xc3\xa9");
}

TEST(GtkClipboard, WrittenTextIsServedToOtherPrograms) {
  NORBE_REQUIRE_DISPLAY();
  auto clip = make_gtk_clipboard(SLOW_MACHINE_BOUND);
  for (const std::string text : {"from the host", "ünïcödé\ttab\r\n"}) {
    ASSERT_TRUE(clip->write_text(text).ok());
    EXPECT_EQ(other_program_pastes(), text);
    auto back = clip->read_text();
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, text);
  }
}

TEST(GtkClipboard, TextWithNulIsWrittenWholeAndReadUpToTheNul) {
  NORBE_REQUIRE_DISPLAY();
  auto clip = make_gtk_clipboard(SLOW_MACHINE_BOUND);
  // The length form keeps the embedded NUL, so all 5 bytes are written.
  const std::string text("ab\0cd", 5);
  ASSERT_TRUE(clip->write_text(text).ok());
  EXPECT_EQ(other_program_pastes(), text);
  auto back = clip->read_text();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "ab");

  // Text copied by another program is also cut at the NUL when read.
  other_program_copies(text);
  back = clip->read_text();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "ab");
}

TEST(GtkClipboard, ImageOnlyClipboardHasNoText) {
  NORBE_REQUIRE_DISPLAY();
  auto clip = make_gtk_clipboard(SLOW_MACHINE_BOUND);
  other_program_copies(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  auto got = clip->read_text();
  EXPECT_FALSE(got.ok());
}

TEST(GtkClipboard, StalledMainLoopFailsCallsWithinTheBound) {
  NORBE_REQUIRE_DISPLAY();
  // Writes "before" with the long bound, giving a known value for checking that the stalled write
  // below never lands.
  auto setup = make_gtk_clipboard(SLOW_MACHINE_BOUND);
  ASSERT_TRUE(setup->write_text("before").ok());
  auto clip = make_gtk_clipboard(300ms);
  // Occupy the GTK thread for a while, as a busy window would.
  std::atomic<bool> blocking{false};
  std::thread blocker([&] {
    // GtkLoop::run posts the lambda to the GTK thread and waits; the 1500ms sleep there stalls the
    // main loop.
    GtkLoop::run([&] {
      blocking = true;
      std::this_thread::sleep_for(1500ms);
    });
  });
  // Waits until the sleep has begun, so the write is queued behind it.
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); }));
  auto start = std::chrono::steady_clock::now();
  auto w = clip->write_text("during");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "clipboard did not answer in time");
  // The write gives up after its 300ms bound, well before the stall ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // The write is still queued: the next call fails at once, without queueing more.
  start = std::chrono::steady_clock::now();
  auto r = clip->read_text();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "clipboard busy");
  // With the earlier write still unfinished on the GTK side, the read fails at once instead of
  // waiting its 300ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  blocker.join();
  // Once the loop runs again the clipboard works, and the abandoned write never landed.
  ASSERT_TRUE(testing::eventually([&] { return clip->read_text().ok(); }));
  auto after = setup->read_text();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, "before");
}

}  // namespace
}  // namespace norbe::client
