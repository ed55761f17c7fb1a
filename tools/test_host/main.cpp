// Local demo host: registers with a signaling server and serves a moving
// 1280x720 test pattern.
//   norbe_test_host_demo ws://127.0.0.1:PORT/ [HOST_ID [PASSWORD]]
// With a password, a viewer that sends any other is rejected. Each line read
// on standard input goes out as chat ("bye" ends the session); runs until
// standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/test_host/test_host.hpp"
#include "base/log/log.hpp"
#include "transport/peer/gst/gst_init.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s ws://127.0.0.1:PORT/ [HOST_ID [PASSWORD]]\n", argv[0]);
    return 2;
  }
  norbe::log::install_output([](const norbe::log::Event& e) {
    std::fprintf(stderr, "%s %s: %s\n", std::string(norbe::log::level_name(e.level)).c_str(), e.target.c_str(),
                 e.message.c_str());
  });
  norbe::transport::install_gstreamer_log_bridge();
  norbe::test_host::Config config;
  config.signaling_url = argv[1];
  config.host_id = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 123456789u;
  config.width = 1280;
  config.height = 720;
  config.framerate = 30;
  config.bitrate = 2000000;
  norbe::test_host::TestHost host;
  if (argc > 3) {
    norbe::test_host::AuthScript auth;
    auth.password = argv[3];
    host.set_auth_script(auth);
  }
  if (auto r = host.start(config); !r) {
    std::fprintf(stderr, "test host: %s\n", r.error().chain().c_str());
    return 1;
  }
  std::printf("host %09u registered\n", config.host_id);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "bye") host.send_bye();
    else if (!line.empty()) host.send_chat(line);
  }
  host.stop();
  return 0;
}
