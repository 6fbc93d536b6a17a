/*
 * Builds one constant capability record per synthesis engine. Each accessor starts from
 * with_flags, fills in voices, languages, formats and limits inside a lambda that runs on the
 * first call, and returns a reference to the same static object from then on. Fields that an
 * accessor does not assign keep the defaults of the Capabilities type, so an absent line says
 * something too: piper, for one, assigns no voice cloning and no request limit.
 */
#include "engine/tts/capabilities.hpp"

#include <initializer_list>
#include <string_view>

namespace nuvro::tts {

namespace {

using G = VoiceGender;
using F = AudioFormat::Kind;

// Which of the booleans an engine has set; everything else stays false. Every engine gives
// partial results and none takes SSML.
enum Flag : unsigned {
  // One bit per boolean, so sets combine with |. A new flag needs the next free bit, 1u << 9, and
  // a line in with_flags, or setting it has no effect.
  kPlain = 1u << 0,
  kVoicegen = 1u << 1,
  kSfx = 1u << 2,
  kRealtime = 1u << 3,
  kStreaming = 1u << 4,
  kStyle = 1u << 5,
  kProsody = 1u << 6,
  kWords = 1u << 7,
  kNetwork = 1u << 8,
};

// Each masked bit becomes a bool by a nonzero test: kPlain | kNetwork is 257, so 257 & 256 gives
// 256 and requires_network is true, while 257 & 8 gives 0 and realtime_bidirectional is false. The
// record returned is a fresh one, so this call has to come before the other assignments.
Capabilities with_flags(unsigned flags) {
  Capabilities c;
  c.plain_tts = flags & kPlain;
  c.voicegen_from_text = flags & kVoicegen;
  c.sound_effects = flags & kSfx;
  c.realtime_bidirectional = flags & kRealtime;
  c.streaming_output = flags & kStreaming;
  c.style_control = flags & kStyle;
  c.prosody_control = flags & kProsody;
  c.word_timestamps = flags & kWords;
  c.requires_network = flags & kNetwork;
  c.ssml = false;
  c.partial_results = true;
  return c;
}

AudioFormat pcm16(std::uint32_t rate) { return AudioFormat::pcm(rate, 1, SampleFormat::I16); }
AudioFormat fmt(F k) { return AudioFormat::of(k); }

// The list is left empty, so the kind is what tells such an engine from one that lists its voices
// here.
VoiceLibrary dynamic() { return {VoiceLibrary::Kind::Dynamic, {}}; }

// One language and gender for a whole list of (id, name) voices.
void add_voices(std::vector<VoiceInfo>& out, std::string_view language, G gender,
                std::initializer_list<std::pair<std::string_view, std::string_view>> voices) {
  // Appends, so several calls build one list in call order; the views are copied into strings that
  // the record owns.
  for (const auto& [id, name] : voices) out.push_back({std::string(id), std::string(name), std::string(language), gender});
}

LanguageSupport codes(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  for (std::string_view c : list) out.emplace_back(c);
  return LanguageSupport::subset(std::move(out));
}

VoiceCloning zero_shot(float secs) { return {VoiceCloning::Kind::ZeroShot, secs}; }

}  // namespace

// The local static is initialized once, even when several threads make the first call, and the
// reference stays valid until static destruction, so callers may keep it. The mock sets each flag
// except kNetwork, and its cost and speed figures are written out as zero.
const Capabilities& mock_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kVoicegen | kSfx | kRealtime | kStreaming | kStyle | kProsody | kWords);
    c.voice_library.kind = VoiceLibrary::Kind::Static;
    c.voice_library.voices = {{"alpha", "Alpha", "en", G::Female}, {"beta", "Beta", "en", G::Male}};
    c.voice_cloning = zero_shot(3.0f);
    c.languages = LanguageSupport::any();
    c.supported_output_formats = {fmt(F::Wav), fmt(F::Mp3), fmt(F::Opus)};
    c.real_time_factor = 0.0f;
    c.cost_per_1k_chars_usd = 0.0f;
    c.cost_per_audio_min_usd = 0.0f;
    c.max_concurrent_streams = 8;
    c.typical_ttfb_ms = 0;
    c.dialogue_multispeaker = 5;
    return c;
  }();
  return caps;
}

// A real-time factor is processing time over audio time, so 0.4 means about 4 seconds of work for
// 10 seconds of speech.
const Capabilities& xtts_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kStreaming | kProsody);
    c.voice_library = dynamic();
    c.voice_cloning = zero_shot(6.0f);
    c.languages = codes({"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh", "ja", "ko",
                         "hu", "hi"});
    c.supported_output_formats = {pcm16(24000)};
    c.max_chars_per_request = 400;
    c.real_time_factor = 0.4f;
    c.max_concurrent_streams = 2;
    c.typical_ttfb_ms = 350;
    return c;
  }();
  return caps;
}

const Capabilities& piper_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kStreaming | kProsody);
    c.voice_library = dynamic();
    c.languages = codes({"ar", "ca", "cs", "cy", "da", "de", "el", "en", "es", "fa", "fi", "fr", "hu", "is", "it",
                         "ka", "kk", "lb", "ne", "nl", "no", "pl", "pt", "ro", "ru", "sk", "sl", "sr", "sv", "sw",
                         "tr", "uk", "vi", "zh"});
    c.supported_output_formats = {pcm16(22050)};
    c.real_time_factor = 0.05f;
    c.typical_ttfb_ms = 80;
    return c;
  }();
  return caps;
}

// Has each flag except kWords and kNetwork, and is the one engine besides the mock that assigns
// dialogue_multispeaker.
const Capabilities& moss_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kVoicegen | kSfx | kRealtime | kStreaming | kStyle | kProsody);
    c.voice_library = dynamic();
    c.voice_cloning = zero_shot(3.0f);
    c.languages = codes({"en", "zh", "ja", "ko", "fr", "de", "es", "ar", "ru", "hi"});
    c.supported_output_formats = {pcm16(24000)};
    c.real_time_factor = 0.51f;
    c.max_concurrent_streams = 4;
    c.typical_ttfb_ms = 180;
    c.dialogue_multispeaker = 5;
    return c;
  }();
  return caps;
}

// In these ids the first letter goes with the language and the second with the gender: af_ is
// en-us female, bm_ is en-gb male. The language list holds plain en while the voices say en-us or
// en-gb, so an exact string match between the two fails.
const Capabilities& kokoro_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kStreaming | kProsody);
    c.voice_library.kind = VoiceLibrary::Kind::Static;
    auto& v = c.voice_library.voices;
    add_voices(v, "en-us", G::Female,
               {{"af_alloy", "Alloy"}, {"af_aoede", "Aoede"}, {"af_bella", "Bella"}, {"af_jessica", "Jessica"},
                {"af_kore", "Kore"}, {"af_nicole", "Nicole"}, {"af_nova", "Nova"}, {"af_sarah", "Sarah"},
                {"af_sky", "Sky"}});
    add_voices(v, "en-us", G::Male,
               {{"am_adam", "Adam"}, {"am_echo", "Echo"}, {"am_eric", "Eric"}, {"am_fenrir", "Fenrir"},
                {"am_liam", "Liam"}, {"am_michael", "Michael"}, {"am_onyx", "Onyx"}, {"am_puck", "Puck"}});
    add_voices(v, "en-gb", G::Female, {{"bf_emma", "Emma"}, {"bf_isabella", "Isabella"}});
    add_voices(v, "en-gb", G::Male, {{"bm_george", "George"}, {"bm_lewis", "Lewis"}});
    c.languages = codes({"en"});
    c.supported_output_formats = {pcm16(24000)};
    c.real_time_factor = 0.1f;
    c.typical_ttfb_ms = 120;
    return c;
  }();
  return caps;
}

// A request of the full 4096 characters costs 4.096 x 0.015, about 0.061 USD.
const Capabilities& openai_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kStreaming | kStyle | kNetwork);
    c.voice_library.kind = VoiceLibrary::Kind::Static;
    c.voice_library.voices = {
        {"alloy", "Alloy", "en", G::Neutral}, {"echo", "Echo", "en", G::Male},
        {"fable", "Fable", "en", G::Neutral}, {"onyx", "Onyx", "en", G::Male},
        {"nova", "Nova", "en", G::Female},    {"shimmer", "Shimmer", "en", G::Female},
        {"ash", "Ash", "en", G::Male},        {"ballad", "Ballad", "en", G::Male},
        {"coral", "Coral", "en", G::Female},  {"sage", "Sage", "en", G::Neutral},
        {"verse", "Verse", "en", G::Neutral},
    };
    c.languages = LanguageSupport::any();
    c.supported_output_formats = {fmt(F::Mp3), fmt(F::Opus), fmt(F::Aac), fmt(F::Flac), fmt(F::Wav), pcm16(24000)};
    c.max_chars_per_request = 4096;
    c.cost_per_1k_chars_usd = 0.015f;
    c.typical_ttfb_ms = 400;
    return c;
  }();
  return caps;
}

// The convai session reports this same record, so a change here shows there as well. At the limit
// of 5000 characters a request costs 5 x 0.3 = 1.50 USD. Prosody is the one flag not set.
const Capabilities& elevenlabs_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kPlain | kVoicegen | kSfx | kRealtime | kStreaming | kStyle | kWords | kNetwork);
    c.voice_library = dynamic();
    c.voice_cloning = {VoiceCloning::Kind::Both, 60.0f};
    c.languages = codes({"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh", "ja", "hu",
                         "ko", "hi", "id", "fi", "fil", "uk", "el", "vi", "no", "ro", "da", "sk", "sv", "ta", "ms"});
    c.supported_output_formats = {fmt(F::Mp3),   pcm16(16000), pcm16(22050),
                                  pcm16(24000), pcm16(44100), AudioFormat::mulaw(8000)};
    c.max_chars_per_request = 5000;
    c.cost_per_1k_chars_usd = 0.3f;
    c.max_concurrent_streams = 10;
    c.typical_ttfb_ms = 150;
    return c;
  }();
  return caps;
}

const Capabilities& gemini_live_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kRealtime | kStreaming | kNetwork);
    c.voice_library.kind = VoiceLibrary::Kind::Static;
    // add_voices takes one gender per call, so the alternating calls keep the order Puck, Charon,
    // Kore, Fenrir, Aoede; merging them by gender would change it.
    add_voices(c.voice_library.voices, "en-us", G::Male, {{"Puck", "Puck"}, {"Charon", "Charon"}});
    add_voices(c.voice_library.voices, "en-us", G::Female, {{"Kore", "Kore"}});
    add_voices(c.voice_library.voices, "en-us", G::Male, {{"Fenrir", "Fenrir"}});
    add_voices(c.voice_library.voices, "en-us", G::Female, {{"Aoede", "Aoede"}});
    c.languages = LanguageSupport::any();
    c.supported_output_formats = {pcm16(24000)};
    c.max_concurrent_streams = 4;
    c.typical_ttfb_ms = 280;
    return c;
  }();
  return caps;
}

// Priced by audio minute instead of by characters: 10 minutes cost 0.60 USD. The voices overlap
// with openai_capabilities but cannot share its table: sage and verse are neutral there, female
// and male here, and the language is en-us instead of en. Like gemini_live_capabilities, it leaves
// kPlain out, so plain_tts is false.
const Capabilities& openai_realtime_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c = with_flags(kRealtime | kStreaming | kStyle | kNetwork);
    c.voice_library.kind = VoiceLibrary::Kind::Static;
    c.voice_library.voices = {
        {"alloy", "Alloy", "en-us", G::Neutral}, {"ash", "Ash", "en-us", G::Male},
        {"ballad", "Ballad", "en-us", G::Male},  {"coral", "Coral", "en-us", G::Female},
        {"echo", "Echo", "en-us", G::Male},      {"sage", "Sage", "en-us", G::Female},
        {"shimmer", "Shimmer", "en-us", G::Female}, {"verse", "Verse", "en-us", G::Male},
    };
    c.languages = LanguageSupport::any();
    c.supported_output_formats = {pcm16(24000), AudioFormat::mulaw(8000)};
    c.cost_per_audio_min_usd = 0.06f;
    c.max_concurrent_streams = 8;
    c.typical_ttfb_ms = 220;
    return c;
  }();
  return caps;
}

}  // namespace nuvro::tts
