#pragma once
// Throwaway certificates for TLS tests, made with OpenSSL in memory: a CA and
// a server certificate it signs, valid for "localhost" and 127.0.0.1.
#include <string>

namespace norbe::testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh CA and server certificate (EC P-256, valid from an hour ago for a day).
TestPki make_test_pki(const std::string& ca_name = "norbe test CA");

}  // namespace norbe::testing
