#pragma once
// The one value the page's commands and the running session share. Four
// independent slots, each behind its own lock; no code holds two at once.
#include <memory>
#include <optional>

#include "client/core/app_handle.hpp"
#include "client/core/identity.hpp"
#include "transport/peer/data_channel.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::client {

class SessionState {
 public:
  // The handle of the last session task started (kept after it ended).
  rt::AsyncMutexed<std::optional<rt::TaskHandle>> task;
  // Filled by the first connect whose host ID is valid; never cleared.
  rt::OnceCell<ClientIdentity> identity;
  // The page's binary channel for frames; replaced by each registration.
  rt::AsyncMutexed<std::shared_ptr<VideoChannel>> video_channel;
  // The "ctrl" data channel of the established session.
  rt::AsyncMutexed<transport::DataChannelPtr> ctrl;
};

}  // namespace norbe::client
