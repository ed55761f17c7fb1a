// The shell's assembly: the builder's registrations, and the built shell that
// runs the window's event loop.
#include "client/shell/bridge/shell.hpp"

#include "client/shell/bridge/shell_impl.hpp"

namespace norbe::shell {

// Holds the registrations until build moves each of them into the shell's Impl.
struct ShellBuilder::Parts {
  PluginRouter plugins;
  std::shared_ptr<client::SessionState> state;
  CommandHandler handler;
  ReadyHook ready;
  ShellOptions options;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

Result<void> ShellBuilder::plugin(Plugin p) { return parts_->plugins.add(std::move(p)); }
void ShellBuilder::manage(std::shared_ptr<client::SessionState> state) { parts_->state = std::move(state); }
void ShellBuilder::invoke_handler(CommandHandler handler) { parts_->handler = std::move(handler); }
void ShellBuilder::on_ready(ReadyHook hook) { parts_->ready = std::move(hook); }
void ShellBuilder::options(ShellOptions options) { parts_->options = std::move(options); }

// Every part is moved out of the builder before any check, so after a failed build the builder
// holds moved-from parts. The Impl is shared so that handle() can give out the same object as the
// application's AppHandle.
Result<std::unique_ptr<Shell>> ShellBuilder::build(ApplicationContext context) {
  auto impl = std::make_shared<Shell::Impl>();
  impl->ctx = std::move(context);
  impl->plugin_router = std::move(parts_->plugins);
  impl->state_value = std::move(parts_->state);
  impl->handler = std::move(parts_->handler);
  impl->ready = std::move(parts_->ready);
  impl->options = std::move(parts_->options);
  // A missing authority fails the build before any window is opened.
  if (!impl->ctx.permission_authority) return Error("the context has no permission authority");
  auto r = impl->open_window();
  if (!r) return std::move(r).error();
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the window runs its "destroy" handler, which clears win and view and closes the
// events; the close here also covers a shell whose window is already gone.
Shell::~Shell() {
  if (impl_->win) gtk_widget_destroy(impl_->win);
  impl_->events.close();
}

// When the window was already destroyed the loop is not entered and the stored status comes back
// at once. The running flag lets quit and the window's destroy handler call gtk_main_quit only
// while gtk_main is running.
int Shell::run() {
  if (!impl_->win) return impl_->exit_status;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_status;
}

void Shell::quit() {
  if (impl_->running) gtk_main_quit();
}

// The Impl is itself the AppHandle, so the handle shares ownership of the whole shell state.
std::shared_ptr<client::AppHandle> Shell::handle() const { return impl_; }
WebKitWebView* Shell::web_view() const { return impl_->view; }
GtkWindow* Shell::window() const { return impl_->win ? GTK_WINDOW(impl_->win) : nullptr; }

}  // namespace norbe::shell
