#pragma once
// Request header checks, shared by HTTP and WebSocket requests: a name is an RFC 9110 token,
// a value holds only tab and 0x20-0xFF but 0x7F (so a key with CR or LF cannot add headers).
#include <string_view>

#include "engine/net/error.hpp"

namespace nuvro::net {

bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);
// Transport "invalid header name {name}" or "invalid value in header {name}" (name in lower
// case); the value is never shown.
NetResult<void> check_header(std::string_view name, std::string_view value);

}  // namespace nuvro::net
