// The viewer's start-up: log output, the shell's registrations, the
// application context built on a thread of its own, then the window loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "client/core/commands.hpp"
#include "client/core/events.hpp"
#include "client/core/state.hpp"
#include "client/shell/bridge/shell.hpp"
#include "client/shell/startup/startup.hpp"
#include "base/runtime/fatal.hpp"
#if NORBE_HAS_WEBRTC_STACK
#include "transport/peer/webrtc_stack.hpp"
#endif

// The page's asset table, defined in another translation unit linked into the executable.
extern const norbe::shell::AssetTable norbe_page_assets;

int main() {
  using namespace norbe;
  // colour_from_env receives the NO_COLOR value, or null when it is unset.
  const bool colour = startup::colour_from_env(std::getenv("NO_COLOR"));
  log::Filter filter = startup::filter_from_env(std::getenv("NORBE_LOG"));
  // Installation fails when a process-wide output already exists, and start-up cannot go on
  // without logging.
  if (!startup::install_log_output(colour, std::move(filter)))
    fatal("Unable to install global subscriber", "a process-wide log output is already installed");
#if NORBE_HAS_WEBRTC_STACK
  // Either branch sends GLib's records into the same log output.
  transport::install_webrtc_log_bridge();  // GLib's records too
#else
  startup::install_glib_log_bridge();
#endif

  shell::ShellBuilder builder;
  if (auto r = builder.plugin(shell::dialog_plugin()); !r) fatal(r.error().chain());
  builder.manage(std::make_shared<client::SessionState>());
  // Adapts the router's CommandReply to the shell's Respond: the ok flag, then the JSON or the
  // error text.
  builder.invoke_handler(
      [](std::shared_ptr<client::AppHandle> app, std::string name, json::Value args, shell::Respond respond) {
        return client::command_router(std::move(app), std::move(name), std::move(args),
                                      [respond = std::move(respond)](client::CommandReply reply) {
                                        respond(reply.ok, std::move(reply.json_or_error));
                                      });
      });
  builder.on_ready([](client::AppHandle& app) {
    client::emit_initial_status(app);
#if NORBE_HAS_WEBRTC_STACK
    // Not earlier: GTK's start-up changes the environment, which no other thread may read meanwhile.
    transport::prepare_webrtc_stack();
#endif
  });

  const shell::AssetTable& embedded_assets = norbe_page_assets;
  std::optional<shell::ApplicationContext> context;
  // The lambda writes context by reference. When the build fails it prints the debug form and
  // leaves context empty, which the check below turns into a fatal error.
  auto thread = startup::run_on_large_stack([&] {
    auto built = shell::try_build_application_context(shell::PageAssets(embedded_assets));
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().debug().c_str());
      return;
    }
    context = std::move(built.value());
  });
  // The thread itself could not be started.
  if (!thread) fatal(thread.error().message(), thread.error().messages().back());
  if (!context) fatal("error while creating the generated application context");

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while running the application", app.error().chain());
  const int status = app.value()->run();
  // The process simply ends: running sessions are not torn down first.
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit runs no destructors or atexit handlers and does not flush stdio, hence the explicit
  // flushes above.
  std::_Exit(status);
}
