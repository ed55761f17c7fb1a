#pragma once
// The page files, served from the compiled-in table on app://localhost/.
#include "client/shell/assets/page_assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace norbe::shell {

// Whether an address is on the application's own origin: scheme "app", host
// "localhost", no port.
bool embedded_uri(const char* uri);

// Answers every "app" request of the web context from `assets`, which must
// outlive the context; a path without its page file is not found.
void serve_page_files(WebKitWebContext* context, const PageAssets* assets);

}  // namespace norbe::shell
