#pragma once
#include <string_view>

namespace norbe::shell {
// Defines window.__NORBE__ and the channel sink; injected at document start.
extern const std::string_view kRuntimeScript;
// The dialog plugin's replacements for alert and confirm.
extern const std::string_view kDialogScript;
}  // namespace norbe::shell
