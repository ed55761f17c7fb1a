// Local demo: a relaying signaling server on 127.0.0.1 until stdin closes.
#include <iostream>
#include <string>

#include "tools/signaling_server/test_signaling_server.hpp"

int main() {
  norbe::testing::TestSignalingServer server;
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
