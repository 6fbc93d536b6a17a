/*
 * Fills the config's agent id from the environment, copies the API key out of its wiped buffer for
 * one request, and maps an output-format name to an AudioFormat.
 */
#include "engine/tts/elevenlabs_config.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "engine/base/text.hpp"

namespace nuvro::tts {

ElevenLabsConfig ElevenLabsConfig::defaults() {
  ElevenLabsConfig c;
  const std::string var(elevenlabs::kAgentIdVariable);
  if (const char* v = std::getenv(var.c_str()); v != nullptr && is_valid_utf8(v)) c.agent_id = std::string(v);
  return c;
}

namespace elevenlabs {

SttResult<std::string> resolve_key(const net::ApiKey& key) {
  auto secret = speech::remote::resolve_key(key);
  if (!secret) return stt_fail(secret.error());
  // Copied before the wipe, which clears the buffer this text is read from.
  std::string copy(secret->expose());
  secret->wipe();
  return copy;
}

AudioFormat parse_output_format(std::string_view name) {
  if (name.starts_with("mp3")) return AudioFormat::of(AudioFormat::Kind::Mp3);
  if (name.starts_with("ulaw")) return AudioFormat::mulaw(8000);
  if (name.starts_with("pcm_")) {
    std::string_view digits = name.substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t rate = 24000;
    std::uint32_t read = 0;
    const char* end = digits.data() + digits.size();
    // from_chars takes no sign, so "+" twice or "-" fail here too.
    const auto [ptr, ec] = std::from_chars(digits.data(), end, read);
    // The whole rest must be digits: pcm_16000 gives 16000, but pcm_44100_128 stops at the second
    // underscore, so ptr is not end and the rate stays 24000.
    if (!digits.empty() && ec == std::errc() && ptr == end) rate = read;
    return AudioFormat::pcm(rate, 1, SampleFormat::I16);
  }
  return AudioFormat::of(AudioFormat::Kind::Mp3);
}

}  // namespace elevenlabs

}  // namespace nuvro::tts
