#pragma once
// Shared set-up of the peer tests: log output on stderr, the GStreamer log
// bridge, and a check that no GLib critical was raised.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>

#include "base/log/log.hpp"
#include "transport/peer/gst/gst_init.hpp"

namespace norbe::transport::testing {

inline void install_test_logging() {
  static bool once = [] {
    log::Filter f(log::Level::Info);
    f.set("gstreamer::rtpsession", log::Level::Error);  // the host's live source chatter
    log::set_filter(f);
    log::install_output([](const log::Event& e) {
      std::string line = std::string(log::level_name(e.level)) + " " + e.target + ": " + e.message;
      for (auto& fl : e.fields) line += " " + fl.name + "=" + fl.value;
      std::fprintf(stderr, "%s\n", line.c_str());
    });
    install_gstreamer_log_bridge();
    return true;
  }();
  (void)once;
}

inline int count_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class NoCriticals : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_logging();
    criticals_ = glib_critical_count();
  }
  void TearDown() override { EXPECT_EQ(glib_critical_count(), criticals_) << "GLib critical during the test"; }
  std::uint64_t criticals_ = 0;
};

}  // namespace norbe::transport::testing
