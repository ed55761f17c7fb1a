/*
 * Builds the whole line in one buffer and writes it with a single fwrite, then calls _Exit(101),
 * which skips destructors and exit handlers.
 */
#include "base/runtime/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace norbe {

void fatal(std::string_view what, std::string_view cause) {
  std::string line(what);
  if (!cause.empty()) {
    line += ": ";
    line += cause;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace norbe
