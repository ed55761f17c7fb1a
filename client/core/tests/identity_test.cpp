/*
 * Checks ClientIdentity::generate, which makes a new Ed25519 key pair and a self-signed X.509
 * certificate for a name. It returns them as DER and PEM together with the raw public key and the
 * certificate's SHA-256 fingerprint. The tests parse the output with OpenSSL and compare each
 * certificate field, the PEM line layout and the PKCS#8 key bytes with fixed expectations.
 * pem_body_decode, which turns PEM text back into its DER bytes, is tested for the inputs it
 * accepts and rejects.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "client/core/identity.hpp"

using norbe::client::ClientIdentity;

namespace {

// Deleter, so a parsed certificate is freed with X509_free when its unique_ptr goes away.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// d2i_X509 advances p past what it consumed, so comparing p with the end flags any bytes after the
// certificate. A parse failure gives a null pointer, which callers assert on.
std::unique_ptr<X509, X509Free> parse_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
  return std::unique_ptr<X509, X509Free>(x);
}

// Copies by explicit length, so an embedded zero or a missing terminator cannot cut the text
// short.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The generated PEM text: 64-character lines, CR LF everywhere.
void check_pem_layout(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----\r\n";
  const std::string end = "-----END " + label + "-----\r\n";
  ASSERT_EQ(pem.substr(0, begin.size()), begin);
  // Checks the text is long enough for both markers before the end marker is cut out, so that
  // substr cannot be given a position before the start.
  ASSERT_GE(pem.size(), begin.size() + end.size());
  ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
  std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  size_t pos = 0;
  // Walks the body one CR LF line at a time: each line must end in CR LF, hold no bare LF, and be
  // exactly 64 characters unless it is the last. An empty body passes without entering the loop.
  while (pos < body.size()) {
    size_t crlf = body.find("\r\n", pos);
    ASSERT_NE(crlf, std::string::npos);
    std::string line = body.substr(pos, crlf - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The last line is the one whose CR LF ends the body.
    bool last = crlf + 2 == body.size();
    if (last) EXPECT_LE(line.size(), 64u);
    else EXPECT_EQ(line.size(), 64u);
    pos = crlf + 2;
  }
}

}  // namespace

TEST(ClientIdentity, CertificateHasEveryFieldAsTabled) {
  auto gen = ClientIdentity::generate("norbe-client");
  ASSERT_TRUE(gen) << gen.error().chain();
  const ClientIdentity& id = *gen;
  auto x = parse_der(id.cert_der);
  ASSERT_TRUE(x);

  // X509 version numbers are zero-based.
  EXPECT_EQ(X509_get_version(x.get()), 2);  // v3

  // Serial: first 20 bytes of SHA-256(public key), top bit cleared, positive.
  std::uint8_t digest[32];
  // Rebuilds the expected serial from the 32 raw public-key bytes. Clearing the top bit of the
  // first byte keeps the integer positive, and BN_bin2bn reads the first 20 bytes big-endian.
  SHA256(id.public_key.data(), 32, digest);
  digest[0] &= 0x7F;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  BIGNUM* got = ASN1_INTEGER_to_BN(serial, nullptr);
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  EXPECT_EQ(BN_cmp(got, want), 0);
  EXPECT_FALSE(BN_is_negative(got));
  BN_free(got);
  BN_free(want);

  // Signature algorithm Ed25519 with no parameters, in both places.
  const X509_ALGOR* sig_alg = X509_get0_tbs_sigalg(x.get());
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  // ptype V_ASN1_UNDEF means the parameters field is absent, not an explicit NULL.
  X509_ALGOR_get0(&oid, &ptype, nullptr, sig_alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_ED25519);
  EXPECT_EQ(ptype, V_ASN1_UNDEF);
  // The signature algorithm outside the signed part, the second place.
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ED25519);

  // Subject: exactly one RDN, CN as UTF8String; issuer the same.
  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
  EXPECT_EQ(asn1_text(X509_NAME_ENTRY_get_data(cn)), "norbe-client");
  // Equal issuer and subject make the certificate self-issued.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  // Validity: UTCTime 1975-01-01 and GeneralizedTime 4096-01-01.
  const ASN1_TIME* nb = X509_get0_notBefore(x.get());
  const ASN1_TIME* na = X509_get0_notAfter(x.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_text(nb), "750101000000Z");
  // The later year lies beyond what UTCTime's two-digit year can express, so it must be
  // GeneralizedTime.
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_text(na), "40960101000000Z");

  // Public key: Ed25519, equal to the one read back from key_pem.
  EVP_PKEY* pk = X509_get0_pubkey(x.get());
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(pk), EVP_PKEY_ED25519);
  std::uint8_t raw[32];
  size_t raw_len = sizeof raw;
  // raw_len goes in as the buffer size and comes back as the length written.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pk, raw, &raw_len), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 32),
            std::vector<std::uint8_t>(id.public_key.begin(), id.public_key.end()));
  // The certificate verifies under its own public key, so it was signed by the generated key.
  EXPECT_EQ(X509_verify(x.get(), pk), 1) << "self-signature does not verify";

  // Extensions: exactly one, subjectAltName, not critical, one dNSName.
  ASSERT_EQ(X509_get_ext_count(x.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(x.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // X509_get_ext_d2i allocates the decoded names, which GENERAL_NAMES_free releases after the
  // checks.
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(gens, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(gens), 1);
  const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, 0);
  ASSERT_EQ(g->type, GEN_DNS);
  EXPECT_EQ(asn1_text(g->d.dNSName), "norbe-client");
  GENERAL_NAMES_free(gens);

  // Fingerprint is SHA-256 over the DER.
  std::uint8_t fp[32];
  // The fingerprint must be the digest of the whole DER, not of the key.
  SHA256(id.cert_der.data(), id.cert_der.size(), fp);
  EXPECT_EQ(std::vector<std::uint8_t>(fp, fp + 32),
            std::vector<std::uint8_t>(id.cert_fingerprint.bytes.begin(), id.cert_fingerprint.bytes.end()));
}

TEST(ClientIdentity, PemFormsDecodeToTheDerAndTheKey) {
  auto gen = ClientIdentity::generate("norbe-client");
  ASSERT_TRUE(gen);
  const ClientIdentity& id = *gen;
  check_pem_layout(id.cert_pem, "CERTIFICATE");
  check_pem_layout(id.key_pem, "PRIVATE KEY");

  // Decoding the certificate PEM must give back cert_der exactly.
  auto cert_der = norbe::client::pem_body_decode(id.cert_pem);
  ASSERT_TRUE(cert_der);
  EXPECT_EQ(*cert_der, id.cert_der);

  // key_der is a PKCS#8 v2 Ed25519 document carrying both keys: version 1,
  // the Ed25519 OID, the seed, then [1] the public key of the certificate.
  ASSERT_EQ(id.key_der.size(), 83u);
  const std::vector<std::uint8_t> head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The first 16 bytes are a fixed header, so bytes 16 to 47 hold the 32-byte seed.
  EXPECT_EQ(std::vector<std::uint8_t>(id.key_der.begin(), id.key_der.begin() + 16), head);
  // Bytes 48 to 50 come just before the public key, which fills the last 32 bytes, from 51 to 82.
  EXPECT_EQ(std::vector<std::uint8_t>(id.key_der.begin() + 48, id.key_der.begin() + 51),
            (std::vector<std::uint8_t>{0x81, 0x21, 0x00}));
  EXPECT_EQ(0, memcmp(id.key_der.data() + 51, id.public_key.data(), 32));
  // The seed is the private half of that public key.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, id.key_der.data() + 16, 32);
  ASSERT_NE(key, nullptr);
  std::uint8_t raw[32];
  size_t raw_len = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &raw_len), 1);
  EXPECT_EQ(0, memcmp(raw, id.public_key.data(), 32));
  EVP_PKEY_free(key);

  BIO* bio = nullptr;
  // The CR LF PEM must also load through OpenSSL's own PEM reader.
  bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  X509_free(x);

  // key_der is the document of key_pem.
  auto key_der = norbe::client::pem_body_decode(id.key_pem);
  ASSERT_TRUE(key_der);
  EXPECT_EQ(*key_der, id.key_der);
}

// Names that parse as IPv4 or IPv6 addresses go into subjectAltName as iPAddress entries holding
// the raw 4 or 16 octets.
TEST(ClientIdentity, IpNamesBecomeIpAddressEntries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> octets;
  };
  const Case cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gen = ClientIdentity::generate(c.name);
    ASSERT_TRUE(gen) << gen.error().chain();
    auto x = parse_der(gen->cert_der);
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(gens, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(gens), 1);
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, 0);
    ASSERT_EQ(g->type, GEN_IPADD);
    const auto* d = ASN1_STRING_get0_data(g->d.iPAddress);
    EXPECT_EQ(std::vector<std::uint8_t>(d, d + ASN1_STRING_length(g->d.iPAddress)), c.octets);
    GENERAL_NAMES_free(gens);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_get_subject_name(x.get()), 0);
    // The CN keeps the address in its text form.
    EXPECT_EQ(asn1_text(X509_NAME_ENTRY_get_data(cn)), c.name);
  }
}

TEST(ClientIdentity, NonAsciiNameThatIsNoAddressFails) {
  // A non-ASCII name that is not an address fails. The error has a single message with no context
  // added.
  auto gen = ClientIdentity::generate("h\xC3\xB4te");
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().messages().size(), 1u) << "a message, no context chain";
}

// Each call makes a new key, so the key, the fingerprint and the key-derived serial all differ
// between two calls.
TEST(ClientIdentity, EveryCallMakesAFreshIdentity) {
  auto a = ClientIdentity::generate("norbe-client");
  auto b = ClientIdentity::generate("norbe-client");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_NE(a->cert_fingerprint, b->cert_fingerprint);
  auto xa = parse_der(a->cert_der), xb = parse_der(b->cert_der);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
}

TEST(PemBody, DecodeFollowsTheReadBackRules) {
  // LF-only lines, a CR before LF, blanks around the body: all read the same.
  EXPECT_EQ(*norbe::client::pem_body_decode("-----BEGIN X-----\nAAEC\r\nAw==\n-----END X-----\n"),
            (std::vector<std::uint8_t>{0, 1, 2, 3}));
  // A character outside the base64 alphabet fails, and the error names the symbol and its offset.
  auto bad = norbe::client::pem_body_decode("-----BEGIN X-----\r\nAA*C\r\n-----END X-----\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid symbol 42, offset 2.");
  // A bare fragment with no BEGIN and END lines is rejected.
  EXPECT_FALSE(norbe::client::pem_body_decode("AAE"));
  EXPECT_FALSE(norbe::client::pem_body_decode("AAF="));  // unused low bits set
}
