#pragma once
// The four commands the page invokes, and the router the shell calls.
#include <functional>
#include <memory>
#include <string>

#include "client/core/app_handle.hpp"
#include "transport/messages/json.hpp"

namespace norbe::client {

// The answer to one command: ok carries the answer as JSON text ("null");
// otherwise the plain error text.
struct CommandReply {
  bool ok;
  std::string json_or_error;
};

// The shell's command handler. Returns false for a name that is not one of
// "send_ctrl", "disconnect", "connect_to_host", "register_video_channel"
// (compared exactly). Otherwise starts the command as its own task on the
// runtime, returns true at once, and the task calls respond exactly once,
// from any thread.
bool command_router(std::shared_ptr<AppHandle> app, std::string name, json::Value args,
                    std::function<void(CommandReply)> respond);

}  // namespace norbe::client
