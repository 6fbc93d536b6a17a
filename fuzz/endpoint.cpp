// The endpoint rule: an accepted URL is https/wss, or http/ws to a loopback host; a refusal
// never quotes the URL (it may carry a key).
#include "engine/net/endpoint.hpp"
#include "engine/net/url.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(endpoint) {
  const std::string_view in = fuzz::as_text(data, size);
  const auto r = net::check_endpoint("VAR", in);
  if (r) {
    const auto u = net::parse_url(in);
    check(u.has_value(), "an accepted endpoint parses");
    check(u->secure() || ((u->scheme == "http" || u->scheme == "ws") && net::is_loopback_host(u->host)),
          "plain schemes only to loopback");
  } else {
    check(r.error().text.starts_with("VAR: "), "the refusal names the variable");
    check(in.size() < 12 || r.error().text.find(in) == std::string::npos, "the refusal does not quote the URL");
  }
  return 0;
}
