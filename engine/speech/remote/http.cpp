/*
 * Gives the remote speech engines their common HTTP groundwork: a client built from settings,
 * endpoint URLs, resolved keys, upload names and retry delays. Failures of the net layer become
 * SttError here, either with a prefix naming the step or through from_net, so callers handle one
 * error type. The functions share no mutable state and need no order among themselves.
 */
#include "engine/speech/remote/http.hpp"

#include <chrono>
#include <filesystem>
#include <limits>

#include "engine/base/text.hpp"
#include "engine/net/url.hpp"

namespace nuvro::speech::remote {
namespace {
// NUVRO_VERSION: pyproject.toml's (CMakeLists.txt).
constexpr std::string_view kUserAgent = "nuvro-agents-stt/" NUVRO_VERSION;
}  // namespace

// Auth errors lose their text here; whatever kind is not Auth becomes Transport.
SttError from_net(const net::NetError& e) {
  if (e.kind == net::NetError::Kind::Auth) return SttError::auth();
  return SttError::transport(e.text);
}

SttResult<net::HttpClient> build_http_client(const HttpSettings& settings, std::string roots_pem) {
  // Seconds beyond what a duration holds are as good as no limit.
  const auto limit = [](std::optional<std::uint64_t> s) -> std::optional<std::chrono::seconds> {
    if (!s) return std::nullopt;
    // 2^40 seconds is roughly 34,800 years. A setting of exactly that is kept and a larger one is
    // dropped, so the cast to a signed count below cannot turn negative.
    constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
    if (*s > kMax) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*s));
  };
  net::HttpClientOptions o;
  o.user_agent = std::string(kUserAgent);
  o.request_timeout = limit(settings.request_timeout_secs);
  o.connect_timeout = limit(settings.connect_timeout_secs);
  o.read_timeout = limit(settings.read_timeout_secs);
  o.max_body_bytes = settings.max_body_bytes;
  o.roots_pem = std::move(roots_pem);
  auto c = net::HttpClient::build(std::move(o));
  if (!c) return stt_fail(SttError::transport("build_http_client: " + c.error().text));
  return std::move(*c);
}

SttResult<std::string> join_endpoint(std::string_view base, std::string_view path) {
  auto url = net::join_url(base, path);
  if (!url) return stt_fail(SttError::internal("join URL: " + url.error().text));
  return std::move(*url);
}

SttResult<net::Secret> resolve_key(const net::ApiKey& key) {
  auto s = key.resolve();
  if (!s) return stt_fail(from_net(s.error()));
  return std::move(*s);
}

std::string upload_file_name(const std::optional<std::string>& path, const AudioFormat& format) {
  if (path) {
    // "a/b/." and "a/b/" name b, as path normalisation has it; "/" and ".." name nothing.
    std::string_view p = *path;
    // Dropping "/." can expose another slash, hence the loop: "a/b//." becomes "a/b/", then "a/b".
    // A lone "/." turns into "/", which has no last component and so falls through to the "audio."
    // name.
    for (;;) {
      while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
      if (p.ends_with("/.")) {
        p.remove_suffix(2);
        if (p.empty()) p = "/";
        continue;
      }
      break;
    }
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." && is_valid_utf8(last)) return std::string(last);
  }
  std::string_view ext;
  switch (format.kind) {
    case AudioFormat::Kind::Pcm: ext = "wav"; break;
    case AudioFormat::Kind::Wav: ext = "wav"; break;
    case AudioFormat::Kind::Mp3: ext = "mp3"; break;
    case AudioFormat::Kind::Flac: ext = "flac"; break;
    case AudioFormat::Kind::Ogg: ext = "ogg"; break;
    case AudioFormat::Kind::Opus: ext = "opus"; break;
    case AudioFormat::Kind::Webm: ext = "webm"; break;
    case AudioFormat::Kind::Mp4: ext = "mp4"; break;
    case AudioFormat::Kind::Aac: ext = "aac"; break;
    case AudioFormat::Kind::Mulaw: ext = "raw"; break;
  }
  return "audio." + std::string(ext);
}

std::optional<std::uint64_t> retry_after_ms(std::string_view header) {
  header = trim_white_space(header);
  // One sign is removed: a lone "+" is then empty, and "++5" fails the digit check at its second
  // sign.
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  for (const char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    // The check below runs before the multiplication so that secs cannot wrap:
    // 18446744073709551615 is accepted, 18446744073709551616 gives nullopt.
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Seconds beyond 64 bits are no number of seconds; only the product saturates.
    if (secs > (kMax - d) / 10) return std::nullopt;
    secs = secs * 10 + d;
  }
  // The largest count that still fits once multiplied is 18446744073709551 seconds.
  if (secs > kMax / 1000) return kMax;
  return secs * 1000;
}

}  // namespace nuvro::speech::remote
