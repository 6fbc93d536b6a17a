#pragma once
// Service endpoints: each has a built-in constant that `NUVRO_AGENTS_<SERVICE>_BASE_URL`
// replaces (read once, when an engine is built). Plain http and ws go only to a loopback host,
// so a key is never sent in the clear; https and wss go anywhere.
#include <string>
#include <string_view>

#include "engine/net/error.hpp"

namespace nuvro::net {

enum class Service { AssemblyAi, AssemblyAiStreaming, Deepgram, DeepgramListen, OpenAi };

// "NUVRO_AGENTS_DEEPGRAM_BASE_URL", ...
std::string_view endpoint_variable(Service s);
std::string_view endpoint_default(Service s);

// The variable's value when set, else the constant; checked by `check_endpoint`.
NetResult<std::string> endpoint_url(Service s);
// Transport "{label}: plain http is allowed only to a loopback host" (or "plain ws"),
// "{label}: URL scheme not supported", or "{label}: " and the parser's text.
NetResult<void> check_endpoint(std::string_view label, std::string_view url);

}  // namespace nuvro::net
