#pragma once
// What every remote speech engine (recognition and synthesis) builds on: its HTTP settings and
// shared client, key resolution as a speech error, and the file name of an uploaded audio part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/api_key.hpp"
#include "engine/net/http_client.hpp"
#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech::remote {

// Whole seconds; absent means no limit of that kind.
struct HttpSettings {
  std::optional<std::uint64_t> request_timeout_secs = 120;
  std::optional<std::uint64_t> connect_timeout_secs = 10;
  std::optional<std::uint64_t> read_timeout_secs = 60;
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  bool operator==(const HttpSettings&) const = default;
};

// One per engine instance; its handle is shared by all of that engine's requests.
// `roots_pem` replaces the built-in TLS roots (tests only).
SttResult<net::HttpClient> build_http_client(const HttpSettings& settings, std::string roots_pem = {});

// Transport keeps its text; Auth stays Auth.
SttError from_net(const net::NetError& e);

// `path` resolved against the endpoint's base URL; a failure is Internal "join URL: " + the
// parser's text.
SttResult<std::string> join_endpoint(std::string_view base, std::string_view path);

// ApiKey::resolve as a speech error (every failure is Auth).
SttResult<net::Secret> resolve_key(const net::ApiKey& key);

// The given path's last component when it is a plain, valid UTF-8 name; else "audio." and the
// format's extension ("wav" for pcm, "raw" for mulaw).
std::string upload_file_name(const std::optional<std::string>& path, const AudioFormat& format);

// A Retry-After header in milliseconds: an optional "+" and digits fitting 64 bits, times 1000
// saturating; nullopt when it is not such a number of seconds.
std::optional<std::uint64_t> retry_after_ms(std::string_view header);

}  // namespace nuvro::speech::remote
