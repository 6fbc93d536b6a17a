// The HTTP response reader over memory: whatever the bytes, a whole-body read stays under its
// cap (an error status under its smaller one), headers, chunk lines and trailers stay under their
// limit, interim answers never end the read, and the outcome does not depend on how the bytes
// were split into reads.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "engine/net/detail/response_reader.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kCap = 4096;
constexpr std::uint64_t kErrorCap = 256;

struct Outcome {
  bool ok = false;
  unsigned status = 0;
  std::string body;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view in, std::size_t step) {
  std::optional<net::detail::ResponseParser> parser;
  const auto start_parser = [&](std::uint32_t room) {
    parser.emplace();
    net::detail::configure(*parser, room);
    parser->eager(true);
  };
  start_parser(net::detail::kHeaderLimit);
  std::optional<net::detail::BodyCap> cap;
  Outcome out;
  std::string pending;
  std::size_t pos = 0;
  char piece[1000];
  // The client's buffer holds at most kBufferLimit unparsed bytes.
  const auto take_more = [&] {
    const std::size_t n = std::min({step, in.size() - pos, net::detail::kBufferLimit - pending.size()});
    pending.append(in.substr(pos, n));
    pos += n;
  };
  const auto fail = [&](std::string text) {
    out.ok = false;
    out.body.clear();  // what arrived before a failure depends on the reads
    out.error = std::move(text);
    return out;
  };
  // The heads as the client reads them: each given to the parser whole, interim ones passed over.
  net::detail::HeadScan scan;
  for (;;) {
    const auto fed = net::detail::feed_head(*parser, scan, pending);
    if (fed.fed) {
      pending.erase(0, fed.used);
      if (fed.ec) return fail(fed.ec.message());
      if (!fed.refused.empty()) return fail(fed.refused);
      if (!fed.interim) break;
      start_parser(scan.room);
      continue;
    }
    if (pos >= in.size()) return fail(std::string(net::detail::kClosedBeforeResponse));
    take_more();
  }
  auto& p = *parser;
  const auto start_body = [&]() -> bool {
    if (cap || !p.is_header_done()) return true;
    out.status = p.get().result_int();
    cap.emplace(kCap, kErrorCap, out.status >= 400);
    if (auto len = p.content_length()) {
      if (auto ok = cap->check_declared(*len); !ok) {
        fail(ok.error().text);
        return false;
      }
    }
    return true;
  };
  for (int guard = 0; guard < 1000000; ++guard) {
    if (!start_body()) return out;
    if (p.is_done()) {
      out.ok = true;
      return out;
    }
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    boost::system::error_code ec;
    if (pending.empty()) {
      if (pos >= in.size()) {
        p.put_eof(ec);
        if (ec) return fail(net::detail::read_error_text(ec));
        continue;
      }
      take_more();
    }
    const std::size_t used = p.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    const std::size_t got = sizeof piece - p.get().body().size;
    if (!start_body()) return out;
    if (got > 0) {
      auto more = cap->add(out.body, std::string_view(piece, got));
      if (!more) return fail(more.error().text);
      if (!*more) {
        out.ok = true;
        return out;
      }
    }
    if (ec == net::detail::http::error::need_more || ec == net::detail::http::error::need_buffer) {
      if (ec == net::detail::http::error::need_more && pending.size() >= net::detail::kBufferLimit) {
        return fail(net::detail::read_error_text(net::detail::http::error::buffer_overflow));
      }
      if (ec == net::detail::http::error::need_more && pos < in.size()) {
        take_more();
      } else if (ec == net::detail::http::error::need_more && used == 0 && pos >= in.size()) {
        p.put_eof(ec);
        if (ec) return fail(net::detail::read_error_text(ec));
      }
      continue;
    }
    if (ec) return fail(net::detail::read_error_text(ec));
  }
  return fail("no progress");
}

}  // namespace

NUVRO_FUZZ_TARGET(http_response) {
  const std::string_view in = fuzz::as_text(data, size);
  const Outcome whole = read(in, in.size() + 1);
  check(whole.error != "no progress", "the reader always ends");
  if (whole.ok) {
    check(whole.body.size() <= (whole.status >= 400 ? kErrorCap : kCap), "a body stays under its cap");
    check(whole.status >= 200, "an interim answer is never the answer");
  }
  const Outcome bytewise = read(in, 7);
  check(bytewise == whole, "the split of the input into reads does not matter");
  return 0;
}
