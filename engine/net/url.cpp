/*
 * Takes URLs apart, resolves references, extends queries and percent-encodes text. parse_url
 * leaves the grammar to Boost.URL, then compares the result with the raw text before it fills in
 * the port and the request target. append_query works on plain text and does not check that its
 * input is a valid URL. No function here keeps state between calls, and those that can fail return
 * the error as a Transport result.
 */
#include "engine/net/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "engine/base/text.hpp"

namespace nuvro::net {
namespace urls = boost::urls;

namespace {

// The authority as the text has it: from the "//" after the scheme to the first "/", "?" or "#".
std::string_view written_authority(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return {};
  const std::string_view rest = text.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

NetResult<Url> parse_url(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return transport_fail(r.error().message());
  const urls::url_view& u = *r;
  Url out;
  out.scheme = ascii_lower(std::string_view(u.scheme()));
  out.host = std::string(u.host_address());
  if (out.host.empty()) return transport_fail("empty host");
  // The parser ends an IPv4 host at its fourth number and reads what follows as the path, so
  // "127.0.0.1.example.invalid" would be taken for 127.0.0.1: the parsed authority must be all
  // of the written one.
  if (std::string_view(u.encoded_authority()) != written_authority(text)) return transport_fail("invalid host");
  out.host_is_ip = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  out.port_given = u.has_port() && !u.port().empty();
  if (out.port_given) {
    // port_number() gives 0 for a value that does not fit 16 bits, so "70000" is refused here
    // while a literal "0" passes.
    if (u.port_number() == 0 && u.port() != "0") return transport_fail("invalid port");
    out.port = u.port_number();
  } else {
    out.port = out.scheme == "https" || out.scheme == "wss" ? 443 : 80;
  }
  // The fragment is left out: it is never part of an HTTP request target.
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    out.target += '?';
    out.target += std::string_view(u.encoded_query());
  }
  out.authority = std::string(u.encoded_host_and_port());
  return out;
}

NetResult<std::string> join_url(std::string_view base, std::string_view reference) {
  auto b = urls::parse_uri(base);
  if (!b) return transport_fail(b.error().message());
  auto ref = urls::parse_uri_reference(reference);
  if (!ref) return transport_fail(ref.error().message());
  urls::url dest;
  auto res = urls::resolve(*b, *ref, dest);
  if (!res) return transport_fail(res.error().message());
  return std::string(dest.buffer());
}

void form_encode_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Without the cast, a signed char of 0xE9 would give a negative index into kHex; as 233 it
    // gives 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its "=", so even an empty first pair leaves the text non-empty and
    // the next one gets its "&".
    if (!out.empty()) out += '&';
    form_encode_append(out, k);
    out += '=';
    form_encode_append(out, v);
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string append_query(std::string_view url, const QueryPairs& pairs) {
  std::string out(url);
  if (pairs.empty()) return out;
  // A fragment stays last.
  std::string fragment;
  // With the pair b=2, "/p?a=1#f" is cut to "/p?a=1", extended to "/p?a=1&b=2", and then gets "#f"
  // back.
  if (const auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  const auto q = out.find('?');
  if (q == std::string::npos) {
    out += '?';
  } else if (q + 1 < out.size() && !out.ends_with('&')) {
    out += '&';
  }
  out += form_encode(pairs);
  out += fragment;
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  // make_address takes an IPv6 address without its URL brackets.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  // Any other name ends here as not loopback; it is not resolved, even if it would lead to
  // 127.0.0.1.
  if (ec) return false;
  // The IPv6 loopback test matches ::1 alone, so a mapped address has to be unwrapped and judged
  // as IPv4.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return addr.to_v6().to_v4().is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace nuvro::net
