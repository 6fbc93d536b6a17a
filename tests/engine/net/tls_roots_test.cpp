#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/net/detail/tls.hpp"

namespace {

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  return der;
}

// The sha256 of a file, in hex; empty when it cannot be read.
std::string sha256_of_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// Every certificate of the root bundle the build compiled in.
std::set<std::string> public_roots() {
  std::set<std::string> out;
  FILE* f = std::fopen(NUVRO_PUBLIC_ROOTS_FILE, "r");
  if (f == nullptr) return out;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    out.insert(der_of(cert));
    X509_free(cert);
  }
  std::fclose(f);
  return out;
}

std::vector<std::string> trusted_by(boost::asio::ssl::context& ctx) {
  std::vector<std::string> out;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) out.push_back(der_of(cert));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The built-in roots are the pinned bundle's and nothing else: a root added to the build machine's
// own store, or to its installed certifi, must not travel with the module to every machine it is
// installed on. The bundle compared with is first held to the pinned release's digest.
TEST(TlsRootsTest, BuiltInRootsAreThePublicList) {
  ASSERT_EQ(sha256_of_file(NUVRO_PUBLIC_ROOTS_FILE), NUVRO_PUBLIC_ROOTS_SHA256) << NUVRO_PUBLIC_ROOTS_FILE;
  const std::set<std::string> expected = public_roots();
  ASSERT_GT(expected.size(), 100u) << "no root bundle at " NUVRO_PUBLIC_ROOTS_FILE;
  for (bool fresh : {false, true}) {
    auto ctx = nuvro::net::detail::make_tls_context("", fresh);
    ASSERT_TRUE(ctx) << ctx.error().text;
    const std::vector<std::string> trusted = trusted_by(**ctx);
    EXPECT_EQ(trusted.size(), expected.size()) << "fresh store: " << fresh;
    EXPECT_TRUE(std::equal(trusted.begin(), trusted.end(), expected.begin(), expected.end())) << "fresh store: " << fresh;
  }
}

}  // namespace
