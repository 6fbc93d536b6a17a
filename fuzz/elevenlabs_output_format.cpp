// Output-format names: any bytes give a format, never a failure; only "pcm_" and a plain
// decimal number fitting 32 bits (an optional "+" before it) picks the rate, and it reads
// back as that number.
#include <cstdint>
#include <string>

#include "engine/tts/elevenlabs_config.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;
using nuvro::tts::AudioFormat;

NUVRO_FUZZ_TARGET(elevenlabs_output_format) {
  const std::string_view in = fuzz::as_text(data, size);
  const AudioFormat f = tts::elevenlabs::parse_output_format(in);
  using K = AudioFormat::Kind;
  if (in.starts_with("mp3")) {
    check(f.kind == K::Mp3, "mp3 names are mp3");
  } else if (in.starts_with("ulaw")) {
    check(f == AudioFormat::mulaw(8000), "ulaw names are mulaw 8000");
  } else if (in.starts_with("pcm_")) {
    check(f.kind == K::Pcm && f.channels == 1 && f.sample == tts::SampleFormat::I16, "pcm names are mono i16");
    std::string_view digits = in.substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Read by hand, digit by digit, as the reference.
    std::uint64_t value = 0;
    bool fits = plain;
    for (const char c : digits) {
      if (!fits) break;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      fits = value <= 0xFFFFFFFFULL;
    }
    check(f.sample_rate == (fits ? value : 24000), "the written number when it fits 32 bits, else 24000");
  } else {
    check(f.kind == K::Mp3, "other names are mp3");
  }
  return 0;
}
