// Commands from the page: each arrives as one script message with a reply,
// is checked against the permission set, and goes to the plugin router or to
// the application's command handler; the answer returns on the window's thread.
#include <atomic>

#include "client/shell/bridge/asset_server.hpp"
#include "client/shell/bridge/shell_impl.hpp"
#include "base/log/log.hpp"

namespace norbe::shell {
namespace {

// Must match the detail in the "script-message-with-reply-received::norbe" signal name connected
// below.
constexpr const char* kHandlerName = "norbe";

// Answers the page's message exactly once, from any thread; later calls do nothing.
Respond reply_to_page(WebKitScriptMessageReply* reply, JSCContext* jctx) {
  // The flag is shared by every copy of the returned Respond. exchange lets exactly one call, even
  // from different threads, go on to answer.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [reply, jctx, answered](bool ok, std::string text) {
    if (answered->exchange(true)) return;
    // Runs on the main thread and releases the reply and context references taken in on_command.
    // The once-only guard ensures they are released exactly once.
    on_main([reply, jctx, ok, text = std::move(text)] {
      std::string out;
      if (ok) {
        // Success text must itself be JSON and is wrapped as {"ok":value}, so "42" becomes
        // {"ok":42}. Text that fails to parse turns the answer into an error instead.
        auto v = json::parse(text);
        if (v) {
          out = "{\"ok\":" + json::write(*v) + "}";
        } else {
          out = "{\"err\":" + json::quote("the command answered malformed JSON") + "}";
        }
      } else {
        out = "{\"err\":" + json::quote(text) + "}";
      }
      JSCValue* v = jsc_value_new_from_json(jctx, out.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    });
  };
}

std::string refused(const std::string& name) { return name + " not allowed on window \"main\", webview \"main\""; }

}  // namespace

std::string command_not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }

void Shell::Impl::accept_commands(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::norbe",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                  gpointer d) -> gboolean {
                     // The raw this pointer means Impl must outlive the content manager's signal
                     // connection.
                     static_cast<Impl*>(d)->on_command(v, r);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
}

void Shell::Impl::on_command(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and JS context are referenced here so they stay alive until reply_to_page's
  // main-thread step unrefs them.
  webkit_script_message_reply_ref(reply);
  Respond respond = reply_to_page(reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));

  if (!embedded_uri(webkit_web_view_get_uri(view))) {
    log::warn(kTarget, "command from a foreign page refused", {{"uri", webkit_web_view_get_uri(view) ?: ""}});
    respond(false, "commands are accepted only from the application's own page");
    return;
  }
  // The page sends a JSON string such as {"cmd":"x","args":{}}. Any other JS value is rejected.
  if (!jsc_value_is_string(value)) {
    respond(false, "malformed command message");
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto msg = json::parse(raw ? raw : "");
  g_free(raw);
  const json::Value* cmd = msg ? msg->find("cmd") : nullptr;
  if (!msg || !msg->is_object() || !cmd || !cmd->is_string()) {
    respond(false, "malformed command message");
    return;
  }
  const json::Value* args_p = msg->find("args");
  // Missing args default to an empty object, so handlers always receive an object.
  json::Value args = args_p ? *args_p : json::Value::object();
  const std::string name = cmd->as_string();

  if (!ctx.permission_authority->allowed(name, "main", "main", CallOrigin{true, ""})) {
    respond(false, refused(name));
    return;
  }
  // Names starting with "plugin:" go only to the plugin router, never to the application handler.
  if (name.rfind("plugin:", 0) == 0) {
    plugin_router.run(name, args, GTK_WINDOW(win), events, respond);
    return;
  }
  // Both a missing handler and a handler that returns false produce "command NAME not found". A
  // handler that returns true must answer through respond itself.
  if (!handler || !handler(shared_from_this(), name, std::move(args), respond)) respond(false, command_not_found(name));
}

}  // namespace norbe::shell
