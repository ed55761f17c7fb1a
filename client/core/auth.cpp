/*
 * Runs the client's one-shot authentication on the auth channel. It serializes a client_hello
 * carrying the fingerprint, device name and optional password, sends it, wipes the serialized
 * text, then waits for a single reply or a deadline. An Accepted reply becomes an AuthGrant. A
 * Rejected reply, any other kind, undecodable bytes, a closed inbox or the timeout each become an
 * error. The channel overload only adapts send_text to the generic send function that tests can
 * replace.
 */
#include "client/core/auth.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "transport/messages/datachannel.hpp"
#include "transport/messages/utf8.hpp"

namespace norbe::client {
namespace {

// A variable's value when it is set and valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A null pointer means the variable is unset; text that is not valid UTF-8 is treated the same,
  // so device_name falls through to the next source.
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// Wipes the text that carried the password once it has been handed over.
struct Wipe {
  std::string& s;
  // Runs at scope exit on both the failed-send return and the normal path, so the password-bearing
  // text is cleansed before the reply wait begins.
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

}  // namespace

std::string device_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  return "norbe-client";
}

rt::Task<Result<AuthGrant>> authenticate(transport::DataChannel& auth, rt::Receiver<transport::AuthBytes>& inbox,
                                         const transport::CertFingerprint& fingerprint,
                                         const std::optional<std::string>& password,
                                         rt::Clock::duration reply_timeout) {
  co_return co_await authenticate([&auth](std::string_view text) { return auth.send_text(text); }, inbox, fingerprint,
                                  password, reply_timeout);
}

rt::Task<Result<AuthGrant>> authenticate(AuthSend send, rt::Receiver<transport::AuthBytes>& inbox,
                                         const transport::CertFingerprint& fingerprint,
                                         const std::optional<std::string>& password,
                                         rt::Clock::duration reply_timeout) {
  using transport::AuthMessage;
  std::string hello = AuthMessage(AuthMessage::ClientHello{fingerprint, device_name(), password}).serialize();
  {
    Wipe wipe{hello};
    // The stack's error as it stands, without context.
    if (auto sent = send(hello); !sent) co_return std::move(sent).error();
  }
  // The deadline starts only after the send has returned, so time spent sending does not shorten
  // the reply window.
  const rt::Deadline deadline = rt::Clock::now() + reply_timeout;
  // The inbox is tested before the deadline at every wake-up.
  auto ev = co_await rt::select_biased(rt::on_recv(inbox), rt::on_deadline(deadline));
  // Index 1 is the deadline arm; index 0 carries the receive result.
  if (ev.index() == 1) co_return Error(std::string("auth reply timed out"));
  std::optional<transport::AuthBytes>& bytes = std::get<0>(ev);
  // An empty optional means the inbox was closed with nothing in it.
  if (!bytes) co_return Error(std::string("auth channel closed before reply"));

  // Only this first message is decoded; any later inbox messages are left where they are.
  auto reply = AuthMessage::deserialize(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!reply) co_return std::move(reply).error().context("decode auth reply");
  if (const auto* accepted = reply->get_if<AuthMessage::Accepted>())
    co_return AuthGrant{accepted->permissions, accepted->unattended};
  if (const auto* rejected = reply->get_if<AuthMessage::Rejected>())
    co_return Error("auth rejected: " + std::string(transport::fmt_debug(rejected->reason)));
  // password_required and client_hello; the debug form never shows a password.
  co_return Error("unexpected auth reply: " + reply->fmt_debug());
}

}  // namespace norbe::client
