// Start-up pieces: the log filter directives, colour, line layout, the single
// output, and the context thread's stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include "client/shell/startup/startup.hpp"

using namespace norbe;
using namespace norbe::startup;

// A bare level sets the default for every target, and target=level covers that target and any
// target under it with "::", as "norbe_transport" does for "norbe_transport::signaling".
TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    const char* target;
    log::Level level;
    bool pass;
  } cases[] = {
      {"info", "norbe_client", log::Level::Info, true},
      {"info", "norbe_client", log::Level::Debug, false},
      {"debug", "norbe_client", log::Level::Debug, true},
      {"warn,norbe_client=trace", "norbe_client", log::Level::Trace, true},
      {"warn,norbe_client=trace", "norbe_transport::peer", log::Level::Info, false},
      {"norbe_transport=debug", "norbe_transport::signaling", log::Level::Debug, true},
      {"norbe_transport=debug", "norbe_client", log::Level::Error, false},  // no bare level: others off
      {"off", "norbe_client", log::Level::Error, false},
      {"ERROR", "x", log::Level::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.target);
    auto f = parse_filter(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->enabled(c.target, c.level), c.pass);
  }
  // Rejected in turn: empty text, an empty directive, an unknown level, a level missing from one
  // directive, a directive with no target, a space in the target, an empty level, and an unknown
  // level after "=".
  for (const char* bad : {"", ",", "loud", "info,loud", "=debug", "a b=info", "x=", "x=verbose"})
    EXPECT_FALSE(parse_filter(bad)) << bad;
}

// Absent, empty, unparsable or non-UTF-8 values all fall back to a filter passing Info and above,
// not to an error.
TEST(LogFilter, InvalidOrAbsentMeansInfo) {
  for (const char* v : {static_cast<const char*>(nullptr), "", "debug,nonsense", "norbe_client=debug,=x", "\xff\xfe"}) {
    log::Filter f = filter_from_env(v);
    EXPECT_TRUE(f.enabled("norbe_client", log::Level::Info));
    EXPECT_FALSE(f.enabled("norbe_client", log::Level::Debug));
  }
  EXPECT_TRUE(filter_from_env("debug").enabled("norbe_client", log::Level::Debug));
}

TEST(LogOutput, ColourAndLayout) {
  // Colour is on when the variable is unset or empty; a set value such as "1" turns it off.
  EXPECT_TRUE(colour_from_env(nullptr));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_FALSE(colour_from_env("1"));
  log::Event e{"norbe_client", log::Level::Warn, "emit status failed", {{"error", "gone"}, {"n", "2"}}};
  const std::string plain = format_line(e, false);
  EXPECT_NE(plain.find(" WARN norbe_client: emit status failed error=gone n=2"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The fifth character is '-', as in a line that opens with a year followed by a date.
  EXPECT_EQ(plain[4], '-');
  // The formatted line carries no newline, so the output adds its own.
  EXPECT_EQ(plain.find('\n'), std::string::npos);
  const std::string coloured = format_line(e, true);
  // Warn is shown in the terminal's yellow escape sequence when colour is on.
  EXPECT_NE(coloured.find("\x1b[33m"), std::string::npos);
  EXPECT_NE(coloured.find("emit status failed"), std::string::npos);
}

// The output is installed once per process: a second install fails, so this test only passes if
// nothing in the same process installed one first.
TEST(LogOutput, OnlyOneOutputCanBeInstalled) {
  EXPECT_TRUE(install_log_output(false, log::Filter(log::Level::Info)));
  EXPECT_FALSE(install_log_output(false, log::Filter(log::Level::Info)));
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool ran = false;
  // The callable runs on the large-stack thread, which reads its own stack size through glibc's
  // pthread_getattr_np; the call returns true once it has run.
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &stack);
    pthread_attr_destroy(&a);
    ran = true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}
