#pragma once
// The response parser's set-up and the body caps, shared by the client and the fuzz target.
// Includes Beast: only for .cpp files.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/net/error.hpp"

namespace nuvro::net::detail {

namespace http = boost::beast::http;
using ResponseParser = http::response_parser<http::buffer_body>;

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kPieceSize = 64 * 1024;
// The most bytes kept unparsed. Body bytes leave for the caller's piece as they come, so what
// waits here is a chunk line or a trailer that has not ended yet: the parser wants each whole and
// would otherwise have it buffered without bound. They end within the header limit, or the read
// fails with "buffer overflow", reported as the header limit.
inline constexpr std::size_t kBufferLimit = kHeaderLimit;

// `head_room`: what is left of the header limit, which covers the interim heads too.
inline void configure(ResponseParser& p, std::uint32_t head_room = kHeaderLimit) {
  p.header_limit(head_room);
  p.body_limit(boost::none);  // capped by the reader, per kind of read
}

inline constexpr std::string_view kClosedBeforeResponse = "connection closed before the response";

// Heads go to the parser whole: once their blank line has arrived, or their bytes have reached
// the header limit. The parser reads a cut start line by lookahead and then searches for the
// blank line only past the cut, so fed piece by piece its outcome would depend on where TCP
// cut the bytes.
struct HeadScan {
  std::uint32_t room = kHeaderLimit;  // left of the header limit for this head and any after it
  std::size_t scanned = 0;            // bytes of this head already searched for its end
};

struct HeadFeed {
  bool fed = false;  // false: the head is not all there yet, nothing was used
  std::size_t used = 0;
  boost::system::error_code ec;
  std::string refused;   // a head that parsed but is not taken: why
  bool interim = false;  // a 1xx head: the final answer follows
};

// Why the client cannot take a parsed final head, or nothing. No upgrade is ever asked for, so a
// 101 is no interim answer; a body whose transfer coding is more than chunked would be handed on
// still coded. The coding of an answer without a body (HEAD, 204, 304) is never decoded.
inline std::string head_refusal(const ResponseParser& p) {
  if (p.get().result_int() == 101) return "unexpected 101 Switching Protocols: no upgrade was asked for";
  if (p.is_done()) return {};
  const auto [first, last] = p.get().equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty() || boost::beast::iequals(coding, "chunked")) continue;
      constexpr std::size_t kShown = 64;  // the peer's text, shortened
      return "transfer coding not supported: " + std::string(coding.substr(0, kShown));
    }
  }
  return {};
}

// `buffered`: the bytes received and not yet used. The parser gets the head alone (no body byte
// behind it), or the limit's worth when the head does not end within it. A parser that wants
// more then has a head that cannot end within the limit ("header limit exceeded"), or a whole
// head whose start line is too short for any version ("bad version"). After an interim head the
// caller starts a new parser with `configure(p, scan.room)`.
inline HeadFeed feed_head(ResponseParser& p, HeadScan& scan, std::string_view buffered) {
  if (buffered.empty()) return {};
  const std::size_t from = scan.scanned > 3 ? scan.scanned - 3 : 0;
  const std::size_t end = buffered.find("\r\n\r\n", from);
  if (end == std::string_view::npos && buffered.size() < scan.room) {
    scan.scanned = buffered.size();
    return {};
  }
  const bool whole = end != std::string_view::npos && end + 4 <= scan.room;
  const std::string_view head = buffered.substr(0, whole ? end + 4 : scan.room);
  HeadFeed out;
  out.fed = true;
  out.used = p.put(boost::asio::buffer(head.data(), head.size()), out.ec);
  if (out.ec == http::error::need_more) out.ec = whole ? http::error::bad_version : http::error::header_limit;
  if (out.ec) return out;
  out.refused = head_refusal(p);
  if (!out.refused.empty()) return out;
  if (p.get().result_int() / 100 == 1) {
    out.interim = true;
    scan.room -= static_cast<std::uint32_t>(std::min<std::size_t>(out.used, scan.room));
    scan.scanned = 0;
  }
  return out;
}

// The parser's or the socket's failure as the client reports it.
inline std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == boost::asio::error::eof ||
      ec == http::error::end_of_stream) {
    return "connection closed before the end of the body";
  }
  if (ec == http::error::buffer_overflow) return make_error_code(http::error::header_limit).message();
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
