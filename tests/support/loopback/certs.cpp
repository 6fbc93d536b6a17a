/*
 * Makes a throwaway CA and three server certificates in memory with OpenSSL and hands them out as
 * PEM text. make_all creates the CA first, because each server certificate takes its issuer name
 * from the CA certificate and is signed with the CA key. The OpenSSL objects are freed once their
 * PEM text is taken, so callers of test_certs see only strings.
 */
#include "tests/support/loopback/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace nuvro::test_support {
namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw std::runtime_error("test key generation failed");
  return k;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Needs the public key already set on cert, since the "hash" value is computed from it.
// X509_add_ext stores a copy, so ext is freed here; -1 appends it after the existing extensions.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                long not_before, long not_after, const char* san) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Both offsets are seconds from now. The expired certificate gets -10 and -2 days, so its
  // validity ended two days ago.
  X509_gmtime_adj(X509_getm_notBefore(c), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : c;
  // A null san selects the CA profile; otherwise the certificate may not sign others and is
  // limited to server use.
  if (san == nullptr) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, iss, NID_subject_alt_name, san);
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers everything set above. With no issuer key the
  // certificate signs itself.
  X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return c;
}

TestCerts make_all() {
  constexpr long kDay = 86400;
  TestCerts out;
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "nuvro test CA", nullptr, nullptr, 1, -kDay, 30 * kDay, nullptr);
  out.ca_pem = pem_of(ca);
  const auto leaf = [&](CertPair& pair, const char* cn, long serial, long nb, long na, const char* san) {
    EVP_PKEY* k = new_key();
    X509* c = make_cert(k, cn, ca, ca_key, serial, nb, na, san);
    pair = {pem_of(c), pem_of(k)};
    X509_free(c);
    EVP_PKEY_free(k);
  };
  leaf(out.good, "localhost", 2, -kDay, 30 * kDay, "IP:127.0.0.1,DNS:localhost");
  leaf(out.wrong_name, "wrong.example", 3, -kDay, 30 * kDay, "DNS:wrong.example");
  leaf(out.expired, "localhost", 4, -10 * kDay, -2 * kDay, "IP:127.0.0.1,DNS:localhost");
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace

const TestCerts& test_certs() {
  // Initialization of a local static is thread-safe, so servers started in parallel share one CA.
  static const TestCerts certs = make_all();
  return certs;
}

}  // namespace nuvro::test_support
