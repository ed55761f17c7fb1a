#pragma once
// The four commands the page invokes, and the router the shell calls.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/app_handle.hpp"
#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"
#include "base/runtime/runtime.hpp"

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

// The command bodies, after argument extraction. A failure's message() is the
// text the page receives.

// Clears the ctrl slot; aborts a stored session task and reports it closed.
rt::Task<Result<void>> disconnect(std::shared_ptr<AppHandle> app);
// Sends the text unchanged on the stored "ctrl" channel; nothing without one.
rt::Task<Result<void>> send_ctrl(SessionState& state, std::string json);
// Remembers the page's binary channel for later connects.
rt::Task<Result<void>> register_video_channel(SessionState& state, std::shared_ptr<VideoChannel> channel);
// Replaces any session with a new one; answers before any networking.
rt::Task<Result<void>> connect_to_host(std::shared_ptr<AppHandle> app, std::string signaling, std::string host_id,
                                       std::optional<std::string> password);

}  // namespace norbe::client
