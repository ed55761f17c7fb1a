#pragma once
// The viewer's own identity: an Ed25519 key pair with a self-signed
// certificate. Only the certificate's fingerprint ever leaves the process.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/messages/types.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client {

inline constexpr std::string_view CLIENT_NAME = "norbe-client";

struct ClientIdentity {
  std::string cert_pem;  // "CERTIFICATE", 64-char lines, CR LF
  std::string key_pem;   // PKCS#8 "PRIVATE KEY", 64-char lines, CR LF
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;            // decoded back from key_pem
  transport::CertFingerprint cert_fingerprint;  // SHA-256 over cert_der
  std::array<std::uint8_t, 32> public_key{};    // read back from key_der

  // A fresh key pair and certificate named `name` (commonName and the one
  // subjectAltName: iPAddress for an IP address, else dNSName, which must be ASCII).
  static Result<ClientIdentity> generate(std::string_view name);
};

// Helpers shared with the tests: PEM with 64-character lines and CR LF, and
// the read-back of a PEM body (lines at LF, CR dropped, "-----" lines dropped).
std::string pem_encode(std::string_view label, const std::vector<std::uint8_t>& der);
Result<std::vector<std::uint8_t>> pem_body_decode(std::string_view pem);

}  // namespace norbe::client
