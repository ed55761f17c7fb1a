#pragma once
// The viewer's introduction to the host on "auth": one client_hello, one reply.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "transport/messages/types.hpp"
#include "transport/peer/peer_session.hpp"
#include "base/runtime/runtime.hpp"

namespace norbe::client {

// Counted from the completed send of client_hello.
inline constexpr std::chrono::seconds AUTH_REPLY_TIMEOUT{15};

struct AuthGrant {
  transport::Permissions permissions;
  bool unattended = false;
};

// COMPUTERNAME, else HOSTNAME (a value that is not UTF-8 counts as unset; an
// empty value is used as it is), else "norbe-client".
std::string device_name();

// Sends client_hello (fingerprint, device name, the password as given) and
// waits for the first message of the inbox. `reply_timeout` exists for tests;
// the product always uses AUTH_REPLY_TIMEOUT.
rt::Task<Result<AuthGrant>> authenticate(transport::DataChannel& auth, rt::Receiver<transport::AuthBytes>& inbox,
                                         const transport::CertFingerprint& fingerprint,
                                         const std::optional<std::string>& password,
                                         rt::Clock::duration reply_timeout = AUTH_REPLY_TIMEOUT);

// The same over any text send (the channel's send_text; a fake in tests).
using AuthSend = std::function<Result<void>(std::string_view)>;
rt::Task<Result<AuthGrant>> authenticate(AuthSend send, rt::Receiver<transport::AuthBytes>& inbox,
                                         const transport::CertFingerprint& fingerprint,
                                         const std::optional<std::string>& password,
                                         rt::Clock::duration reply_timeout = AUTH_REPLY_TIMEOUT);

}  // namespace norbe::client
