// The peer session against a real webrtcbin host, signaling in-process.
#include <gtest/gtest.h>

#include "transport/peer/gst/gst_init.hpp"
#include "transport/peer/tests/direct_link.hpp"

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;
using testing::DirectSubscription;

struct NoIce {
  std::vector<std::string> urls;
  std::string username, credential;
};

class DirectSession : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_output([](const log::Event& e) {
      std::string line = std::string(log::level_name(e.level)) + " " + e.target + ": " + e.message;
      for (auto& f : e.fields) line += " " + f.name + "=" + f.value;
      std::fprintf(stderr, "%s\n", line.c_str());
    });
    install_gstreamer_log_bridge();
    criticals_ = glib_critical_count();
    ASSERT_TRUE(host_.start({}).ok());
  }
  void TearDown() override {
    host_.stop();
    EXPECT_EQ(glib_critical_count(), criticals_) << "GLib critical during the test";
  }
  test_host::TestHost host_;
  std::uint64_t criticals_ = 0;
};

TEST_F(DirectSession, EstablishesWithSixOpenChannelsAndVideo) {
  DirectSubscription sub(host_);
  auto result = rt::block_on([&]() -> rt::Task<Result<PeerSession>> {
    co_return co_await PeerSession::establish(std::vector<NoIce>{}, sub);
  }());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  PeerSession& s = result.value();
  for (auto* ch : {&s.channels.auth, &s.channels.ctrl, &s.channels.clip, &s.channels.files, &s.channels.chat,
                   &s.channels.meta})
    EXPECT_TRUE((*ch)->is_open()) << (*ch)->label();
  ASSERT_TRUE(s.tracks.has_value());
  auto packets = rt::block_on([&]() -> rt::Task<int> {
    auto track = co_await s.tracks->recv();
    if (!track) co_return -1;
    EXPECT_EQ((*track)->codec_mime(), "video/H264");
    int n = 0;
    for (; n < 20; ++n) {
      auto p = co_await (*track)->read_rtp();
      if (!p.ok()) break;
    }
    co_return n;
  }());
  EXPECT_EQ(packets, 20);
}

}  // namespace
}  // namespace norbe::transport
