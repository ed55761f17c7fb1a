#pragma once
// The one way the program stops: a broken invariant, or a start-up step
// without which nothing can run.
#include <string_view>

namespace norbe {

// Writes "<what>: <cause>" (or <what> alone) as one line on standard error and
// ends the process with exit status 101 at once: no unwinding, no exit
// handlers, no log output, which may be the very thing that failed.
[[noreturn]] void fatal(std::string_view what, std::string_view cause = {});

}  // namespace norbe
