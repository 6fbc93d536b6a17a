// One path segment from any bytes: only letters, digits, "-", "_" and %XX escapes come out, so
// no "/", "." , "?" or "#" can reach the path, and decoding gives the input back.
#include <string>

#include "engine/net/url.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

NUVRO_FUZZ_TARGET(path_segment) {
  const std::string_view in = fuzz::as_text(data, size);
  const std::string out = net::encode_path_segment(in);
  std::string decoded;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (plain(out[i])) {
      decoded += out[i];
      continue;
    }
    check(out[i] == '%' && i + 2 < out.size() && hex(out[i + 1]) >= 0 && hex(out[i + 2]) >= 0,
          "only plain bytes and upper-case escapes");
    decoded += static_cast<char>(hex(out[i + 1]) * 16 + hex(out[i + 2]));
    i += 2;
  }
  check(decoded == in, "decoding gives the input back");
  return 0;
}
