/*
 * Routes the page's four commands onto runtime tasks and runs them against the shared
 * SessionState. command_router filters names and spawns run_command. run_command extracts the
 * arguments, awaits the command body and answers through a Responder that replies exactly once.
 * The bodies take SessionState's async locks one at a time and release each before taking the
 * next. connect_to_host stores the spawned session task, so disconnect or a later connect can
 * abort it.
 */
#include "client/core/commands.hpp"

#include <cstdio>

#include "client/core/command_args.hpp"
#include "client/core/events.hpp"
#include "client/core/session.hpp"
#include "client/core/state.hpp"
#include "transport/messages/types.hpp"

namespace norbe::client {
namespace {

// A string or null; the key itself must be present.
Result<std::optional<std::string>> optional_string_arg(const json::Value& args, std::string_view cmd,
                                                       std::string_view key) {
  // A missing key is an error even though null is allowed, so the page must always send the key.
  const json::Value* v = args.find(key);
  if (!v) return Error(missing_argument(cmd, key));
  if (v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error(argument_type_error(cmd, key, *v, "a string"));
  return std::optional<std::string>(v->as_string());
}

// Calls respond exactly once: with the result, or, should the task end
// another way, with an error.
class Responder {
 public:
  explicit Responder(std::function<void(CommandReply)> f) : f_(std::move(f)) {}
  // The moved-from Responder is emptied, so only the new owner can reply and the old one's
  // destructor stays silent.
  Responder(Responder&& o) noexcept : f_(std::move(o.f_)) { o.f_ = nullptr; }
  Responder(const Responder&) = delete;
  // Fires when the Responder is destroyed still holding the callback, as when the task is torn
  // down before answering, so the page is never left waiting.
  ~Responder() {
    if (f_) f_(CommandReply{false, "command ended without an answer"});
  }
  void answer(const Result<void>& r) {
    // Taking the callback out first turns any second answer into a no-op.
    auto f = std::exchange(f_, nullptr);
    if (!f) return;
    // Success always carries the JSON text null, since none of the four commands returns a value.
    if (r) f(CommandReply{true, "null"});
    else f(CommandReply{false, r.error().message()});
  }

 private:
  std::function<void(CommandReply)> f_;
};

rt::Task<void> run_command(std::shared_ptr<AppHandle> app, std::string name, json::Value args, Responder out) {
  if (name == "disconnect") {
    out.answer(co_await disconnect(app));
  } else if (name == "send_ctrl") {
    auto json = string_arg(args, name, "json");
    if (!json) co_return out.answer(std::move(json).error());
    out.answer(co_await send_ctrl(app->state(), std::move(*json)));
  } else if (name == "register_video_channel") {
    const json::Value* v = args.find("channel");
    if (!v) co_return out.answer(Error(missing_argument(name, "channel")));
    auto channel = app->resolve_channel(*v);
    if (!channel) co_return out.answer(Error(argument_type_error(name, "channel", *v, "a channel")));
    out.answer(co_await register_video_channel(app->state(), std::move(channel)));
  } else {  // connect_to_host
    auto signaling = string_arg(args, name, "signaling");
    if (!signaling) co_return out.answer(std::move(signaling).error());
    auto host_id = string_arg(args, name, "hostId");
    if (!host_id) co_return out.answer(std::move(host_id).error());
    auto password = optional_string_arg(args, name, "password");
    if (!password) co_return out.answer(std::move(password).error());
    out.answer(co_await connect_to_host(app, std::move(*signaling), std::move(*host_id), std::move(*password)));
  }
}

std::string grouped_host_id(std::uint32_t id) {
  // Example: 123456789 gives "123 456 789". The top group is not capped at three digits, so
  // 4294967295 gives "4294 967 295", 12 characters, within the 16-byte buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u %03u %03u", id / 1000000u, id / 1000u % 1000u, id % 1000u);
  return buf;
}

}  // namespace

bool command_router(std::shared_ptr<AppHandle> app, std::string name, json::Value args,
                    std::function<void(CommandReply)> respond) {
  // Unknown names return false without calling respond, so the shell can answer them itself.
  if (name != "send_ctrl" && name != "disconnect" && name != "connect_to_host" && name != "register_video_channel")
    return false;
  rt::spawn(run_command(std::move(app), std::move(name), std::move(args), Responder(std::move(respond))));
  return true;
}

rt::Task<Result<void>> disconnect(std::shared_ptr<AppHandle> app) {
  SessionState& state = app->state();
  {
    // The ctrl slot is cleared in its own scope, so its lock is released before the task lock is
    // taken.
    auto ctrl = co_await state.ctrl.lock();
    ctrl->reset();
  }
  auto task = co_await state.task.lock();
  // Only a stored task produces the log line and the closed status; with none, disconnect still
  // succeeds quietly.
  if (std::optional<rt::TaskHandle> handle = std::exchange(*task, std::nullopt)) {
    handle->abort();
    emit_log(*app, "session aborted by user");
    emit_status(*app, Status::closed());
  }
  co_return Result<void>();
}

rt::Task<Result<void>> send_ctrl(SessionState& state, std::string json) {
  auto ctrl = co_await state.ctrl.lock();
  // Without a ctrl channel the text is dropped and the command still succeeds.
  if (!*ctrl) co_return Result<void>();
  co_return (*ctrl)->send_text(json);
}

rt::Task<Result<void>> register_video_channel(SessionState& state, std::shared_ptr<VideoChannel> channel) {
  auto slot = co_await state.video_channel.lock();
  *slot = std::move(channel);
  co_return Result<void>();
}

rt::Task<Result<void>> connect_to_host(std::shared_ptr<AppHandle> app, std::string signaling, std::string host_id_text,
                                       std::optional<std::string> password) {
  SessionState& state = app->state();
  // The session stored before this connect ends unreported.
  {
    auto task = co_await state.task.lock();
    // The previous session is aborted before the host id is parsed, so an invalid id still ends
    // it, and no closed status is sent.
    if (std::optional<rt::TaskHandle> old = std::exchange(*task, std::nullopt)) old->abort();
  }
  auto host_id = transport::HostId::parse(host_id_text);
  if (!host_id) co_return Error("invalid host id: " + host_id.error().message());
  // Generated once per process; a failed attempt is tried again by the next connect.
  auto identity = co_await state.identity.get_or_try_init([] { return ClientIdentity::generate(CLIENT_NAME); });
  if (!identity) co_return Error(identity.error().message());
  std::shared_ptr<VideoChannel> video;
  {
    auto slot = co_await state.video_channel.lock();
    // The pointer is copied under the lock, so a later registration does not affect this session.
    video = *slot;
  }
  if (!video) emit_log(*app, "video channel not registered before connect; frames cannot reach the UI");
  emit_log(*app, "dialing " + signaling + " for host " + grouped_host_id(host_id->value));
  emit_status(*app, Status::connecting());
  SessionInputs inputs{app, std::move(signaling), **identity, std::move(password), std::move(video), *host_id};
  // The command answers once the session is spawned; all networking happens inside session_task.
  rt::TaskHandle handle = rt::spawn(session_task(std::move(inputs)));
  // Another connect may have stored its session meanwhile: this one replaces it.
  {
    auto task = co_await state.task.lock();
    if (std::optional<rt::TaskHandle> other = std::exchange(*task, handle)) other->abort();
  }
  co_return Result<void>();
}

}  // namespace norbe::client
