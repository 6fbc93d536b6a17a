#pragma once
// TLS client contexts: TLS 1.2-1.3, the peer checked against the built-in roots (parsed once,
// never the system store) or a test's own. Includes OpenSSL: only for .cpp files.
#include <boost/asio/ssl.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "engine/net/error.hpp"

namespace nuvro::net::detail {

// `roots_pem` empty: the built-in roots. `fresh_store`: a trust store of its own (filled from
// the certificates parsed once) instead of the shared one.
NetResult<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view roots_pem,
                                                                        bool fresh_store = false);

// Server name and peer check on a fresh stream: SNI and host name for a name, the address
// for an IP literal.
NetResult<void> prepare_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip);

// The text of a failed handshake: the error's, and the certificate check's result when that
// check is what failed (an unknown issuer, a wrong name and an expired certificate read alike
// otherwise).
std::string tls_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace nuvro::net::detail
