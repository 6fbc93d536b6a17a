#pragma once
// URLs as the clients need them: an absolute http(s)/ws(s) URL taken apart, RFC 3986
// reference resolution, and query pairs in application/x-www-form-urlencoded form.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/net/error.hpp"

namespace nuvro::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;     // lower case: "http", "https", "ws", "wss"
  std::string host;       // without IPv6 brackets
  std::uint16_t port = 0; // the given port, else the scheme's default
  bool port_given = false;
  bool host_is_ip = false;
  std::string target;     // path (at least "/") and "?query" when there is one
  std::string authority;  // host (brackets kept) and ":port" when given, no user information

  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// The error text is the URL parser's own (never the URL itself, which may carry a key).
NetResult<Url> parse_url(std::string_view text);

// RFC 3986 section 5: `reference` against `base` (a base without a final "/" loses its last
// segment). On failure the text is the parser's.
NetResult<std::string> join_url(std::string_view base, std::string_view reference);

// Space as "+", every byte but A-Z a-z 0-9 * - . _ as upper-case %XX.
void form_encode_append(std::string& out, std::string_view text);
std::string form_encode(const QueryPairs& pairs);
// One path segment: letters, digits, "-" and "_" as they are, every other byte ("." and "/"
// included) as upper-case %XX, so an id taken from outside cannot step up, add segments or
// start a query. Append it after joining: resolution would read "%2E%2E" as a dot segment.
std::string encode_path_segment(std::string_view segment);
// `url` with the pairs added to its query ("&" after an existing one); unchanged when empty.
std::string append_query(std::string_view url, const QueryPairs& pairs);

// 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) or the name "localhost" (any case).
bool is_loopback_host(std::string_view host);

}  // namespace nuvro::net
