#include "client/core/auth.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "transport/messages/datachannel.hpp"

namespace norbe::client {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) need = 0;
    else if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return false;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return false;
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

// A variable's value when it is set and valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Wipes the text that carried the password once it has been handed over.
struct Wipe {
  std::string& s;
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
  co_return co_await authenticate([&auth](std::string_view text) { return auth.send_text(text); }, inbox,
                                  fingerprint, password, reply_timeout);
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
  const rt::Deadline deadline = rt::Clock::now() + reply_timeout;
  // The inbox is tested before the deadline at every wake-up.
  auto ev = co_await rt::select_biased(rt::on_recv(inbox), rt::on_deadline(deadline));
  if (ev.index() == 1) co_return Error(std::string("auth reply timed out"));
  std::optional<transport::AuthBytes>& bytes = std::get<0>(ev);
  if (!bytes) co_return Error(std::string("auth channel closed before reply"));

  auto reply = AuthMessage::deserialize(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!reply) co_return std::move(reply).error().context("decode auth reply");
  if (const auto* accepted = reply->get_if<AuthMessage::Accepted>())
    co_return AuthGrant{accepted->permissions, accepted->unattended};
  if (const auto* rejected = reply->get_if<AuthMessage::Rejected>())
    co_return Error("auth rejected: " + std::string(transport::fmt_debug(rejected->reason)));
  // password_required and client_hello; the debug form never shows a password.
  co_return Error("unexpected auth reply: " + reply->fmt_debug());
}

}  // namespace norbe::client
