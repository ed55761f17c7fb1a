#pragma once
// One viewer session: signaling, lookup, ICE servers, peer session,
// authentication, media, chat and clipboard set-up, the candidate relay loop
// and the teardown.
#include <memory>
#include <optional>
#include <string>

#include "client/core/app_handle.hpp"
#include "client/core/identity.hpp"
#include "transport/messages/types.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::client {

// What connect_to_host hands to a new session. Members are released in the
// reverse order: the video channel, the identity, the URL, the app handle.
struct SessionInputs {
  std::shared_ptr<AppHandle> app;
  std::string signaling_url;
  ClientIdentity identity;
  std::optional<std::string> password;  // secret: goes into client_hello only
  std::shared_ptr<VideoChannel> video_channel;
  transport::HostId host_id;
};

// The session task body: runs the session and reports its end to the page
// ("session error: ..." and the error status, or the closed status). A task
// that is aborted reports nothing.
rt::Task<void> session_task(SessionInputs inputs);

// The whole session; nothing when it ended normally (bye, signaling closed).
rt::Task<Result<void>> run_session(SessionInputs& inputs);

}  // namespace norbe::client
