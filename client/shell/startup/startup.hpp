#pragma once
// Start-up pieces: the log output (filter from NORBE_LOG, colour unless
// NO_COLOR), GLib's records routed into it, and the context thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "base/runtime/error.hpp"

namespace norbe::startup {

// Comma-separated directives "level" or "target=level" (trace, debug, info,
// warn, error, off). Any invalid directive makes the whole text invalid.
Result<log::Filter> parse_filter(std::string_view text);
// The filter for the variable's value: "info" when absent or invalid.
log::Filter filter_from_env(const char* value);
// Colour is off only when NO_COLOR holds a non-empty value.
bool colour_from_env(const char* no_color);

// One line: time, level, target, message, then name=value fields.
std::string format_line(const log::Event& event, bool colour);

// Installs the stdout output with this filter; false when one is already installed.
bool install_log_output(bool colour, log::Filter filter);

// Routes GLib, GTK and WebKit records ("glib::<domain>") into the log output.
void install_glib_log_bridge();

// Runs `work` on a new thread with an 8 MiB stack and waits for it; an error
// when the thread cannot be made.
Result<void> run_on_large_stack(std::function<void()> work);

}  // namespace norbe::startup
