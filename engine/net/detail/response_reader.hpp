#pragma once
// The response parser's set-up and the body caps, shared by the client and the fuzz target.
// Includes Beast: only for .cpp files.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/net/error.hpp"

namespace nuvro::net::detail {

namespace http = boost::beast::http;
using ResponseParser = http::response_parser<http::buffer_body>;

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kPieceSize = 64 * 1024;

inline void configure(ResponseParser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // capped by the reader, per kind of read
}

// The parser's or the socket's failure as the client reports it.
inline std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == boost::asio::error::eof ||
      ec == http::error::end_of_stream) {
    return "connection closed before the end of the body";
  }
  return ec.message();
}

// Accumulates a whole body under a cap. An error status keeps only its first `error_cap`
// bytes (the rest is not read); any other status over `cap` fails.
class BodyCap {
 public:
  BodyCap(std::uint64_t cap, std::uint64_t error_cap, bool error_status)
      : limit_(error_status ? error_cap : cap), truncate_(error_status), cap_(cap) {}

  // False when nothing more is wanted (an error body at its cap).
  NetResult<bool> add(std::string& body, std::string_view piece) {
    if (body.size() + piece.size() > limit_) {
      if (!truncate_) return transport_fail("response body exceeds " + std::to_string(cap_) + " bytes");
      body.append(piece.substr(0, limit_ - body.size()));
      return false;
    }
    body.append(piece);
    return true;
  }
  // A declared length already past the cap fails before any byte is read.
  NetResult<void> check_declared(std::uint64_t length) const {
    if (!truncate_ && length > limit_) {
      return transport_fail("response body exceeds " + std::to_string(cap_) + " bytes");
    }
    return {};
  }

 private:
  std::uint64_t limit_;
  bool truncate_;
  std::uint64_t cap_;
};

}  // namespace nuvro::net::detail
