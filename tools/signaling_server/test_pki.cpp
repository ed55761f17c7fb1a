/*
 * Builds a throwaway two-level PKI in memory with OpenSSL: a self-signed CA and a server
 * certificate it signs, returned with the server key as PEM text. new_cert sets serial, a validity
 * window from an hour back to a day ahead, subject, issuer and extensions, then signs with the
 * issuer's key, or its own key for the CA. Any failed step throws std::runtime_error with a "test
 * PKI:" message.
 */
#include "tools/signaling_server/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace norbe::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving issuer and subject lets the "hash" and "keyid" values be worked out from the
  // certificate's own key and the issuer's.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* c = X509_new();
  check(c != nullptr, "certificate");
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the subject name doubles as issuer name, which makes the certificate
  // self-signed.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (!issuer) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    add_ext(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Copies the key id from the CA's subject key identifier, which the CA got when it was made.
    add_ext(c, iss, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return c;
}

std::string pem_cert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  // The BIO still owns data, so it is copied into the string before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

std::string pem_key(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestPki make_test_pki(const std::string& ca_name) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, ca_name, nullptr, nullptr, 1);
  EVP_PKEY* key = new_key();
  // Serial 2 keeps the server certificate apart from the CA's serial 1 under the same issuer.
  X509* cert = new_cert(key, "localhost", ca, ca_key, 2);
  TestPki out{pem_cert(ca), pem_cert(cert), pem_key(key)};
  // Everything is freed once the PEM strings are made; the returned TestPki holds only text.
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace norbe::testing
