/*
 * Checks header names and values byte by byte before they go into a request. check_header tests
 * the name first, so a bad value is reported only under a valid name.
 */
#include "engine/net/headers.hpp"

#include <string>

#include "engine/base/text.hpp"

namespace nuvro::net {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An empty value passes, unlike an empty name.
bool is_header_value(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, bytes 0x80-0xFF would compare below 0x20 and be refused without this
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

NetResult<void> check_header(std::string_view name, std::string_view value) {
  // An invalid name is shown only as far as it is printable ASCII.
  if (!is_header_name(name)) {
    // "X Key\n" is shown as "XKey": the space goes too. A name with nothing left gets the text
    // without a name.
    std::string shown;
    for (const char c : name) {
      if (c >= 0x21 && c < 0x7F) shown += c;
    }
    return transport_fail(shown.empty() ? std::string("invalid header name")
                                        : "invalid header name " + shown);
  }
  if (!is_header_value(value)) return transport_fail("invalid value in header " + ascii_lower(name));
  return {};
}

}  // namespace nuvro::net
