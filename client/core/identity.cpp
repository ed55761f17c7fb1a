/*
 * Builds a client identity from a fresh Ed25519 key drawn from the system random source. Around
 * the key it creates a self-signed X.509 v3 certificate that names the device in both its common
 * name and its subject alternative name. It also produces the certificate's DER form, its SHA-256
 * fingerprint, and PEM texts of the key and certificate. generate runs these steps in order, with
 * the base64, PEM and PKCS#8 helpers below serving it. The key's DER form and public key are
 * finally parsed back out of the PEM text. OpenSSL objects sit in unique_ptrs with their free
 * functions, so early error returns release them.
 */
#include "client/core/identity.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/random.h>

#include <memory>

namespace norbe::client {
namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter for the handle aliases below.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
void free_gens(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using GensPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_gens>>;

// The generator's error text: the last OpenSSL reason, or the fallback.
Error ossl_error(std::string_view what) {
  // ERR_get_error pops the oldest entry. Draining the whole queue leaves last holding the newest
  // code and empties the queue.
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  std::string msg(what);
  // With an empty queue the message is just the caller's text, for example "sign certificate".
  if (last != 0) {
    const char* reason = ERR_reason_error_string(last);
    msg += ": ";
    msg += reason ? reason : "unknown error";
  }
  return Error(std::move(msg));
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<std::uint8_t>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
    out += B64[v & 63];
  }
  // Example: 4 input bytes leave i at 3 with one byte over, which gives 2 symbols and "==", 8
  // characters in all.
  if (i + 1 == in.size()) {
    unsigned v = in[i] << 16;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = in[i] << 16 | in[i + 1] << 8;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Maps a standard-alphabet character to its 6-bit value, or to -1 for anything else, '=' included.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, canonical padding required.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  // Example: a 6-character input is rejected at once; empty input passes and decodes to no bytes.
  if (in.size() % 4 != 0) return Error("Invalid input length: " + std::to_string(in.size()));
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      bool last_quad = i + 4 == in.size();
      // A '=' counts as padding only in the final quad: at the fourth position, or at the third
      // when the fourth is also '='. Anywhere else it falls through to b64_value and is rejected
      // as a symbol.
      if (c == '=' && last_quad && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return Error(std::string("Invalid padding"));
      v[k] = b64_value(c);
      if (v[k] < 0)
        return Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                     std::to_string(i + k) + ".");
    }
    // Padding positions contribute zero bits, so the value still splits into three bytes, of which
    // only 3 - pad are kept.
    unsigned bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(bits >> 16 & 0xFF);
    if (pad < 2) out.push_back(bits >> 8 & 0xFF);
    if (pad < 1) out.push_back(bits & 0xFF);
    // Canonical form requires that the bits of the last real symbol landing in a dropped byte are
    // zero. With pad 1, the low two bits of the third symbol fall into the dropped byte, and off
    // points at that symbol.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) {
      size_t off = i + 3 - pad;
      return Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[off])) + ", offset " +
                   std::to_string(off) + ".");
    }
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, size_t len) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data, len, out.data());
  return out;
}

// The PKCS#8 v2 document (private seed and public key) of an Ed25519 key.
std::vector<std::uint8_t> pkcs8_v2(const std::uint8_t seed[32], const std::uint8_t pub[32]) {
  static const std::uint8_t head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static const std::uint8_t mid[] = {0x81, 0x21, 0x00};
  std::vector<std::uint8_t> out(std::begin(head), std::end(head));
  out.insert(out.end(), seed, seed + 32);
  out.insert(out.end(), std::begin(mid), std::end(mid));
  out.insert(out.end(), pub, pub + 32);
  return out;
}

// Loads an Ed25519 PKCS#8 document, v1 (seed only) or v2 (seed and public
// key, which must belong to the seed), and returns its public key. OpenSSL 3.0
// cannot read v2 documents, so the fixed Ed25519 layout is checked here.
Result<std::array<std::uint8_t, 32>> ed25519_public_from_pkcs8(const std::vector<std::uint8_t>& der) {
  static const std::uint8_t v1_head[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static const std::uint8_t v2_head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static const std::uint8_t v2_pub[] = {0x81, 0x21, 0x00};
  // The lengths follow the layout. A 16-byte header plus a 32-byte seed makes 48. v2 adds a 3-byte
  // tag at offset 48 and the 32-byte key at offset 51, making 83.
  const bool v1 = der.size() == 48 && std::equal(std::begin(v1_head), std::end(v1_head), der.begin());
  const bool v2 = der.size() == 83 && std::equal(std::begin(v2_head), std::end(v2_head), der.begin()) &&
                  std::equal(std::begin(v2_pub), std::end(v2_pub), der.begin() + 48);
  if (!v1 && !v2) return Error(std::string("InvalidEncoding"));
  // In both layouts the seed sits at offset 16; OpenSSL derives the public key from it.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + 16, 32));
  if (!key) return Error(std::string("InvalidEncoding"));
  std::array<std::uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    return Error(std::string("InvalidEncoding"));
  // In v2 the stored public key must equal the one derived from the seed; a mismatch gets its own
  // error.
  if (v2 && !std::equal(pub.begin(), pub.end(), der.begin() + 51)) return Error(std::string("InconsistentComponents"));
  return pub;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

Result<GensPtr> subject_alt_name(std::string_view name) {
  GensPtr gens(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (!gens || !gen) {
    GENERAL_NAME_free(gen);
    return ossl_error("out of memory");
  }
  std::string text(name);
  unsigned char addr[16];
  int addr_len = 0;
  // An embedded NUL would cut the C string short, so such text is never tried as an address and
  // goes to the DNS branch instead.
  if (text.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), addr) == 1) addr_len = 4;
    else if (inet_pton(AF_INET6, text.c_str(), addr) == 1) addr_len = 16;
  }
  // A name that parses as IPv4 or IPv6 becomes an IP-address entry of 4 or 16 bytes; anything else
  // becomes a DNS entry.
  if (addr_len) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (!ip || !ASN1_OCTET_STRING_set(ip, addr, addr_len)) {
      ASN1_OCTET_STRING_free(ip);
      GENERAL_NAME_free(gen);
      return ossl_error("build subject alternative name");
    }
    // set0 hands ip to gen, so from here on only gen needs freeing.
    GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
  } else {
    // DNS entries are IA5 strings, so any byte of 0x80 or above is refused with a plain error
    // rather than an OpenSSL one.
    if (!is_ascii(name)) {
      GENERAL_NAME_free(gen);
      return Error("invalid DNS name: " + text + " is not ASCII");
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()))) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(gen);
      return ossl_error("build subject alternative name");
    }
    GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
  }
  // On success the stack owns gen; on failure gen is still ours and is freed here.
  if (!sk_GENERAL_NAME_push(gens.get(), gen)) {
    GENERAL_NAME_free(gen);
    return ossl_error("build subject alternative name");
  }
  return gens;
}

}  // namespace

// The body is wrapped at 64 characters per line with CRLF line ends; empty DER yields just the
// BEGIN and END lines.
std::string pem_encode(std::string_view label, const std::vector<std::uint8_t>& der) {
  std::string body = base64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += "\r\n";
  }
  out += "-----END " + std::string(label) + "-----\r\n";
  return out;
}

Result<std::vector<std::uint8_t>> pem_body_decode(std::string_view pem) {
  std::string joined;
  size_t pos = 0;
  // Splits on LF, drops one trailing CR per line, and skips every line that starts with five
  // dashes, joining the rest. The <= lets a final line without an LF still be read.
  while (pos <= pem.size()) {
    size_t nl = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, nl == std::string_view::npos ? pem.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "-----") joined += line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Trim white space at both ends (ASCII is all base64 text can hold).
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = joined.size();
  while (b < e && is_ws(joined[b])) ++b;
  while (e > b && is_ws(joined[e - 1])) --e;
  return base64_decode(std::string_view(joined).substr(b, e - b));
}

Result<ClientIdentity> ClientIdentity::generate(std::string_view name) {
  // Clears errors left by earlier calls, so ossl_error reports only failures from this generation.
  ERR_clear_error();
  // The subject alternative name carries the device name.
  auto san = subject_alt_name(name);
  if (!san) return std::move(san).error();

  // Key pair from a 32-byte seed of the system's random source.
  std::uint8_t seed[32];
  // Each failure path up to the PKCS#8 copy cleanses the seed before returning.
  if (getentropy(seed, sizeof seed) != 0) return Error(std::string("system random source unavailable"));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  if (!key) {
    OPENSSL_cleanse(seed, sizeof seed);
    return ossl_error("generate Ed25519 key");
  }
  std::uint8_t pub[32];
  size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) != 1 || pub_len != 32) {
    OPENSSL_cleanse(seed, sizeof seed);
    return ossl_error("read Ed25519 public key");
  }
  std::vector<std::uint8_t> pkcs8 = pkcs8_v2(seed, pub);
  OPENSSL_cleanse(seed, sizeof seed);

  // The certificate, self-signed.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return ossl_error("build certificate");

  // The serial is the SHA-256 of the public key, so the same key always gives the same serial.
  auto digest = sha256(pub, sizeof pub);
  // Clearing the top bit keeps the 20-byte serial below 2^159. Its DER INTEGER then needs no
  // leading zero byte and stays within 20 octets.
  digest[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(digest.data(), 20, nullptr));
  IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) return ossl_error("build certificate serial");

  TimePtr not_before(ASN1_TIME_new()), not_after(ASN1_TIME_new());
  // The X.509 rule picks UTCTime for 1975 and GeneralizedTime for 4096.
  if (!not_before || !not_after || ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 || X509_set1_notAfter(cert.get(), not_after.get()) != 1)
    return ossl_error("build certificate validity");

  NamePtr subject(X509_NAME_new());
  // The same name serves as both subject and issuer, because the certificate signs itself.
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1)
    return ossl_error("build certificate name");

  if (X509_set_pubkey(cert.get(), key.get()) != 1) return ossl_error("build certificate key");
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san->get(), 0, X509V3_ADD_DEFAULT) != 1)
    return ossl_error("build subject alternative name");
  // Ed25519 signs without a separate digest, so the digest argument is null.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return ossl_error("sign certificate");

  // DER form and its fingerprint.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return ossl_error("encode certificate");
  ClientIdentity id;
  id.cert_der.resize(static_cast<size_t>(der_len));
  unsigned char* out = id.cert_der.data();
  // The earlier call, with a null output, only measured the size; this call writes into the sized
  // buffer and must return the same count.
  if (i2d_X509(cert.get(), &out) != der_len) return ossl_error("encode certificate");
  // The fingerprint covers exactly the DER bytes stored in cert_der.
  id.cert_fingerprint.bytes = sha256(id.cert_der.data(), id.cert_der.size());

  // PEM forms.
  id.key_pem = pem_encode("PRIVATE KEY", pkcs8);
  OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
  id.cert_pem = pem_encode("CERTIFICATE", id.cert_der);

  // key_der and public_key are read back from key_pem, so the three always agree.
  auto key_der = pem_body_decode(id.key_pem);
  if (!key_der) return std::move(key_der).error();
  id.key_der = std::move(*key_der);
  auto public_key = ed25519_public_from_pkcs8(id.key_der);
  if (!public_key) return Error("load ed25519 key to derive pubkey: " + public_key.error().message());
  id.public_key = *public_key;
  return id;
}

}  // namespace norbe::client
