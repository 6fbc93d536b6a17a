/*
 * Prepares OpenSSL for client connections. make_tls_context builds a context that requires a
 * verified peer, prepare_tls_peer ties one connection to the host it must reach, and
 * tls_handshake_failure words a failed handshake. The roots come from the caller's PEM text or
 * from the built-in set, which is parsed once and shared between contexts by reference count
 * unless a fresh store is asked for. prepare_tls_peer has to run before the handshake, because
 * verification reads the expected name or address from the connection.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/net/detail/tls.hpp"

extern "C" const char nuvro_net_ca_roots_pem[];

namespace nuvro::net::detail {
namespace ssl = boost::asio::ssl;
namespace {

// Reports the oldest queued error and drops the rest, so that a later call on this thread does not
// find stale ones.
std::string openssl_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A store of every certificate in `pem`; nullptr when none parses.
X509_STORE* parse_store(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so ours is released whether or not the
    // add succeeded.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  BIO_free(bio);
  if (added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

X509_STORE* builtin_store() {
  // Parsed on first use and kept for the life of the process; a failed parse is kept too, as
  // nullptr, and not tried again.
  static X509_STORE* const store = parse_store(nuvro_net_ca_roots_pem);
  return store;
}

// A new store holding the built-in roots (the certificates are shared, the store is not).
X509_STORE* fresh_builtin_store() {
  X509_STORE* shared = builtin_store();
  if (shared == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(shared);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_STORE_add_cert(store, cert);
  }
  return store;
}

}  // namespace

NetResult<std::shared_ptr<ssl::context>> make_tls_context(std::string_view roots_pem, bool fresh_store) {
  X509_STORE* store = nullptr;
  if (roots_pem.empty()) {
    store = fresh_store ? fresh_builtin_store() : builtin_store();
    if (store == nullptr) return transport_fail("no built-in TLS roots");
    // The context gives up one reference when it is destroyed. Without this extra one, the first
    // context to go would free the store that the static pointer still names.
    if (!fresh_store) X509_STORE_up_ref(store);
  } else {
    store = parse_store(roots_pem);
    if (store == nullptr) return transport_fail("no certificate in the TLS roots");
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_cert_store(native, store);  // takes the reference
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return transport_fail(openssl_text());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

NetResult<void> prepare_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip) {
  if (host_is_ip) {
    // An address is checked against the certificate's IP entries, and no server name is sent,
    // since SNI carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return transport_fail("TLS error: invalid IP address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return transport_fail("TLS error: Invalid DNS name");
  }
  return {};
}

std::string tls_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Stays X509_V_OK when the handshake failed for a reason other than the certificate, and the
  // message then stands alone.
  if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verified);
  }
  return text;
}

}  // namespace nuvro::net::detail
