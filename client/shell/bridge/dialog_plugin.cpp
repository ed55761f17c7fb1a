// The native message-dialog plugin: alert and confirm as GTK message dialogs.
#include "client/shell/bridge/shell.hpp"

#include <gtk/gtk.h>

#include "client/shell/bridge/page_scripts.hpp"

namespace norbe::shell {

// Builds the "dialog" plugin with its page script and two commands, message and confirm, which
// share one dialog routine.
Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.page_script = std::string(kDialogScript);
  auto show = [](GtkWindow* parent, const json::Value& args, Respond respond, bool ask) {
    const char* cmd = ask ? "plugin:dialog|confirm" : "plugin:dialog|message";
    // A missing or non-string message is answered with the argument error, and no dialog is shown.
    auto message = string_arg(args, cmd, "message");
    if (!message) return respond(false, message.error().message());
    const json::Value* title = args.find("title");
    const json::Value* kind = args.find("kind");
    const json::Value* buttons = args.find("buttons");
    GtkMessageType type = GTK_MESSAGE_INFO;
    // Only "warning" and "error" change the icon; any other kind, or none, stays informational.
    if (kind && kind->is_string() && kind->as_string() == "warning") type = GTK_MESSAGE_WARNING;
    if (kind && kind->is_string() && kind->as_string() == "error") type = GTK_MESSAGE_ERROR;
    // Confirm always gets OK/Cancel, and message gets them only for buttons "OkCancel". With two
    // buttons the type becomes a question whatever kind says.
    bool two = ask || (buttons && buttons->is_string() && buttons->as_string() == "OkCancel");
    GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            two ? GTK_MESSAGE_QUESTION : type,
                                            two ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message->c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title && title->is_string() ? title->as_string().c_str() : "Norbe");
    // The Respond moves to the heap so the signal can own it. The destroy notify frees it once the
    // dialog is destroyed and the handler disconnected.
    auto* cb = new Respond(std::move(respond));
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint id, gpointer data) {
          (*static_cast<Respond*>(data))(true, id == GTK_RESPONSE_OK ? "true" : "false");
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        cb,
        [](gpointer data, GClosure*) {
          auto* r = static_cast<Respond*>(data);
          (*r)(true, "false");  // closed without an answer: ignored after the first
          delete r;
        },
        GConnectFlags(0));
    // Shown without blocking; the answer arrives later through the response signal.
    gtk_widget_show(dlg);
  };
  p.commands["message"] = [show](GtkWindow* w, const json::Value& a, Respond r) { show(w, a, std::move(r), false); };
  p.commands["confirm"] = [show](GtkWindow* w, const json::Value& a, Respond r) { show(w, a, std::move(r), true); };
  return p;
}

}  // namespace norbe::shell
