#include "client/core/session.hpp"

#include <chrono>
#include <thread>

#include "client/core/auth.hpp"
#include "client/core/chat.hpp"
#include "client/core/events.hpp"
#include "client/core/state.hpp"
#include "base/log/log.hpp"
#include "transport/messages/signaling.hpp"
#include "transport/peer/peer_session.hpp"
#include "transport/peer/signaling_session.hpp"
#include "transport/signaling/signaling.hpp"
#ifdef NORBE_CLIENT_HAS_VIDEO
#include "client/video/video.hpp"
#endif
#ifdef NORBE_CLIENT_HAS_CLIPBOARD
#include "client/clipboard/clipboard_sync.hpp"
#endif

namespace norbe::client {
namespace {

// Cancels the clipboard send task when the session lets go of it, whichever
// way the session ends.
struct AbortOnRelease {
  std::optional<rt::TaskHandle> handle;
  AbortOnRelease() = default;
  AbortOnRelease(const AbortOnRelease&) = delete;
  AbortOnRelease& operator=(const AbortOnRelease&) = delete;
  ~AbortOnRelease() {
    if (handle) handle->abort();
  }
};

// How long a bye may trail the loss of the peer connection.
constexpr auto kByeGrace = std::chrono::seconds(2);

// The peer connection is gone: the session ends, normally when the bye or the
// end of signaling follows within the grace, else with "peer connection lost".
rt::Task<Result<void>> after_peer_loss(AppHandle& app, transport::SessionSubscription& subscription) {
  const auto deadline = rt::Clock::now() + kByeGrace;
  for (;;) {
    auto ev = co_await rt::select_biased(rt::on_recv(subscription.inbox()), rt::on_deadline(deadline));
    if (ev.index() == 1) co_return Error("peer connection lost");
    auto& message = std::get<0>(ev);
    if (!message) {
      emit_log(app, "signaling closed");
      co_return Result<void>{};
    }
    if (message->get_if<transport::ServerMessage::Bye>()) {
      emit_log(app, "host said Bye");
      co_return Result<void>{};
    }
    // Candidates and the rest have nothing left to act on.
  }
}

#ifdef NORBE_CLIENT_HAS_VIDEO
constexpr std::string_view kPageGone = "video channel closed: the page showing the session is gone";

// The page this session draws on is gone (its web process ended and the
// window loaded a fresh, idle page): end the session instead of decoding for
// nobody. A newer page that registered its own channel keeps its sessions.
rt::Task<void> end_for_lost_page(std::shared_ptr<AppHandle> app, std::shared_ptr<VideoChannel> channel) {
  SessionState& state = app->state();
  {
    auto registered = co_await state.video_channel.lock();
    if (*registered != channel) co_return;
  }
  std::optional<rt::TaskHandle> session;
  {
    // Taken out, so that a second track's decode task reports nothing more.
    auto task = co_await state.task.lock();
    session = std::exchange(*task, std::nullopt);
  }
  if (!session || session->finished()) co_return;
  session->abort();
  emit_log(*app, "session error: " + std::string(kPageGone));
  emit_status(*app, Status::error(std::string(kPageGone)));
}
#endif

}  // namespace

rt::Task<void> session_task(SessionInputs inputs) {
  // An abort unwinds out of run_session: nothing below runs, nothing is reported.
  Result<void> result = co_await run_session(inputs);
  AppHandle& app = *inputs.app;
  if (!result) {
    const Error& e = result.error();
    log::warn(LOG_TARGET, "session ended with error", {{"error", e.debug()}});
    emit_log(app, "session error: " + e.chain());
    emit_status(app, Status::error(e.chain()));
  } else {
    emit_status(app, Status::closed());
  }
}

rt::Task<Result<void>> run_session(SessionInputs& in) {
  AppHandle& app = *in.app;
  // Everything acquired below is a local of this frame, declared in the order
  // of acquisition, so that any way out (error, end of the loop, abort)
  // releases in reverse: clipboard send task, permissions, peer session,
  // subscription, looked-up session, signaling client.

  // Signaling connection.
  auto client = co_await transport::SignalingClient::connect(in.signaling_url);
  if (!client) co_return std::move(client).error();

  // Lookup of the host.
  auto lookup = co_await client->lookup(in.host_id);
  if (!lookup) co_return std::move(lookup).error().context("lookup host");
  emit_log(app, "lookup ok \xE2\x80\x94 peer fingerprint " + lookup->fingerprint.fmt());

  // ICE servers.
  auto ice_servers = co_await client->fetch_ice_servers();
  emit_log(app, "ICE servers: " + std::to_string(ice_servers.size()) + " configured");

  // Subscription and peer session.
  auto subscription = client->subscribe(lookup->session);
  auto established = co_await transport::establish_peer_session(ice_servers, subscription);
  if (!established) co_return std::move(established).error().context("establish client session");
  transport::PeerSession peer = std::move(established).value();
  emit_log(app, "session established (6 channels open)");

  // The ctrl channel becomes reachable for send_ctrl.
  {
    auto ctrl = co_await app.state().ctrl.lock();
    *ctrl = peer.channels.ctrl;
  }

  // Authentication.
  auto grant = co_await authenticate(*peer.channels.auth, peer.auth_inbox, in.identity.cert_fingerprint, in.password);
  if (!grant) co_return std::move(grant).error();

  // Connected: the page gets the granted rights.
  json::Value permissions = grant->permissions.serialize();
  emit_log(app, "auth accepted");
  emit_status(app, Status::connected(permissions, grant->unattended));

  // Video.
  if (peer.tracks) {
#ifdef NORBE_CLIENT_HAS_VIDEO
    rt::spawn(track_task(in.app, std::move(*peer.tracks), in.video_channel,
                         [app = in.app, channel = in.video_channel] { return end_for_lost_page(app, channel); }));
#endif
    peer.tracks.reset();
  }

  // Chat.
  peer.channels.chat->on_message(chat_handler(in.app));

  // Clipboard, when granted.
  AbortOnRelease clip_outbound_task;
  const json::Value* clipboard = permissions.find("clipboard");
  if (clipboard && clipboard->is_bool() && clipboard->as_bool()) {
    emit_log(app, "clipboard sync enabled");
#ifdef NORBE_CLIENT_HAS_CLIPBOARD
    clip_outbound_task.handle = start_clipboard_sync(peer.channels.clip, in.app->system_clipboard());
#endif
  }

  // The session loop: candidates out, candidates and the end in.
  const std::string session_id = lookup->session.value;
  Result<void> outcome;
  bool lost_open = true;
  for (;;) {
    auto ev = co_await rt::select(rt::on_recv(subscription.inbox()), rt::on_recv(peer.local_candidates),
                                  rt::when(lost_open, rt::on_recv(peer.lost)));
    std::optional<transport::ServerMessage> message;
    if (ev.index() == 2) {
      if (!std::get<2>(ev)) {
        lost_open = false;  // the stack let go of the handler: nothing more to hear
        continue;
      }
      // A host that says bye and closes at once races its bye through the
      // signaling server against its close through the peer connection.
      outcome = co_await after_peer_loss(app, subscription);
      break;
    }
    if (ev.index() == 1) {
      auto& candidate = std::get<1>(ev);
      if (candidate) {
        auto sent = subscription.send(transport::ClientMessage(
            transport::ClientMessage::Ice{transport::SessionId{session_id}, std::move(*candidate)}));
        if (!sent) {
          outcome = std::move(sent).error();
          break;
        }
        continue;
      }
      // The candidate queue has ended: this round waits on the session queue alone.
      message = co_await subscription.recv();
    } else {
      message = std::move(std::get<0>(ev));
    }
    if (!message) {
      emit_log(app, "signaling closed");
      break;
    }
    if (const auto* ice = message->get_if<transport::ServerMessage::Ice>()) {
      auto applied = co_await peer.add_ice_candidate(ice->candidate);
      if (!applied) log::warn(LOG_TARGET, "add_remote_ice", {{"error", applied.error().message()}});
    } else if (message->get_if<transport::ServerMessage::Bye>()) {
      emit_log(app, "host said Bye");
      break;
    } else {
      log::debug(LOG_TARGET, "ignored", {{"other", message->fmt_debug()}});
    }
  }

  // Teardown: the ctrl slot first; the rest is released in reverse order
  // of acquisition when this frame ends.
  {
    auto ctrl = co_await app.state().ctrl.lock();
    ctrl->reset();
  }
  co_return outcome;
}

}  // namespace norbe::client
