#pragma once
// Speech synthesis records: what an engine is and can do, what it is asked for and what it
// gives back (whole, in chunks, or as realtime events), with their JSON forms (keys sorted).
// The audio format, transport kind, language selection and audio input are the recognition
// side's records, shared by both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::tts {

using speech::AudioFormat;
using speech::AudioInput;
using speech::LanguageSupport;
using speech::SampleFormat;
using speech::SharedBytes;
using speech::TransportKind;

struct BackendKind {
  enum class Kind : std::uint8_t { ElevenLabs, OpenAi, OpenAiRealtime, GeminiLive, MossTts, Piper, Kokoro, XttsV2, Custom };
  Kind kind = Kind::Custom;
  std::string custom;  // the name of a Custom backend

  static BackendKind of(Kind k) { return {k, {}}; }
  static BackendKind custom_named(std::string name) { return {Kind::Custom, std::move(name)}; }
  // "elevenlabs", "openai", ..., "xtts_v2", or the custom name itself.
  std::string_view name() const;
  // "ElevenLabs", "OpenAi", ..., "XttsV2", or Custom("<name>") with the name quoted and escaped.
  std::string debug_text() const;
  bool operator==(const BackendKind&) const = default;
};

enum class VoiceGender : std::uint8_t { Female, Male, Neutral, Unspecified };
std::string_view voice_gender_name(VoiceGender g);  // "female", "male", "neutral", "unspecified"

struct VoiceInfo {
  std::string id;
  std::string name;
  std::string language;
  VoiceGender gender = VoiceGender::Unspecified;
  bool operator==(const VoiceInfo&) const = default;
};

struct VoiceLibrary {
  enum class Kind : std::uint8_t { None, Static, Dynamic };
  Kind kind = Kind::None;
  std::vector<VoiceInfo> voices;  // Static only
  bool operator==(const VoiceLibrary&) const = default;
};

struct VoiceCloning {
  enum class Kind : std::uint8_t { None, ZeroShot, Finetune, Both };
  Kind kind = Kind::None;
  float min_sample_secs = 0;  // ZeroShot and Both
  bool operator==(const VoiceCloning&) const = default;
};

struct Capabilities {
  bool plain_tts = false;
  bool voicegen_from_text = false;
  VoiceCloning voice_cloning;
  std::optional<std::uint8_t> dialogue_multispeaker;
  bool sound_effects = false;
  bool realtime_bidirectional = false;
  bool streaming_output = false;
  VoiceLibrary voice_library;
  std::optional<std::uint16_t> max_concurrent_streams;
  LanguageSupport languages;
  bool style_control = false;
  bool ssml = false;
  bool prosody_control = false;
  bool word_timestamps = false;
  std::optional<std::uint32_t> max_chars_per_request;
  std::optional<float> real_time_factor;
  std::optional<std::uint16_t> typical_ttfb_ms;
  bool requires_network = false;
  std::vector<AudioFormat> supported_output_formats;
  bool partial_results = false;
  std::optional<float> cost_per_1k_chars_usd;
  std::optional<float> cost_per_audio_min_usd;

  Result<Json> to_json() const;
  bool operator==(const Capabilities&) const = default;
};

struct VoiceRef {
  struct Library {
    std::string id;
  };
  struct Described {
    std::string description;
  };
  struct Cloned {
    AudioInput sample;
  };
  struct Custom {
    Json value;
  };
  std::variant<Library, Described, Cloned, Custom> value;

  static VoiceRef library(std::string id) { return {Library{std::move(id)}}; }
  static VoiceRef described(std::string d) { return {Described{std::move(d)}}; }
  static VoiceRef cloned(AudioInput sample) { return {Cloned{std::move(sample)}}; }
  static VoiceRef custom(Json v) { return {Custom{std::move(v)}}; }
  // The id of a library voice, else nullptr.
  const std::string* library_id() const;
};

struct SynthesisOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> style;
  std::optional<float> pitch;
  std::optional<float> rate;
  std::optional<float> volume;
  std::optional<Json> extra;
  std::optional<AudioFormat> format;  // absent: the engine's configured default
};

struct SynthesisRequest {
  struct Speech {
    std::string text;
    VoiceRef voice;
    SynthesisOptions options;
  };
  struct SoundEffect {
    std::string prompt;
    SynthesisOptions options;
    std::optional<float> duration_secs;
  };
  struct Dialogue {
    std::vector<std::pair<std::string, std::string>> script;       // (speaker tag, text)
    std::vector<std::pair<std::string, VoiceRef>> speakers;         // (speaker tag, voice)
  };
  std::variant<Speech, SoundEffect, Dialogue> value;

  static SynthesisRequest speech(std::string text, VoiceRef voice, SynthesisOptions options = {}) {
    return {Speech{std::move(text), std::move(voice), std::move(options)}};
  }
  // Unicode scalar values of the speech text, the prompt, or every script line together;
  // saturates at the u32 range.
  std::uint32_t character_count() const;
};

struct AudioOutput {
  std::vector<float> samples;  // interleaved by channel; may be empty beside container bytes
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> voice_id_used;
  BackendKind backend;
  std::optional<float> cost_usd;
  AudioFormat format;
  SharedBytes container_bytes;  // null when absent
  float duration_secs = 0;
  std::uint32_t characters_processed = 0;

  // The seven keys backend, characters_processed, cost_usd, duration_secs, format, model_id,
  // voice_id_used.
  Result<Json> to_json() const;
};

struct WordTiming {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const WordTiming&) const = default;
};

struct AudioChunk {
  SharedBytes bytes;  // null reads as empty
  std::uint64_t seq = 0;
  bool is_final = false;
  std::vector<WordTiming> words;

  std::size_t size() const { return bytes ? bytes->size() : 0; }
  // {"bytes": [ints], "is_final", "seq", "words"}
  Result<Json> to_json() const;
};

struct RealtimeOptions {
  std::optional<std::string> voice_id;
  std::optional<std::string> instructions;
  std::optional<std::string> language;
  std::optional<float> temperature;
  std::optional<Json> extra;
};

struct RealtimeEvent {
  struct AudioOut {
    AudioChunk chunk;
  };
  struct InboundTranscript {
    std::string text;
    bool is_final = false;
  };
  struct OutboundText {
    std::string text;
    bool is_final = false;
  };
  struct OutboundWords {
    std::vector<WordTiming> words;
  };
  struct UserSpeechStarted {};
  struct UserSpeechEnded {};
  struct BargeIn {};
  struct Done {};
  struct Metadata {
    Json value;
  };
  std::variant<AudioOut, InboundTranscript, OutboundText, OutboundWords, UserSpeechStarted, UserSpeechEnded,
               BargeIn, Done, Metadata>
      value;

  // "audio_out", "inbound_transcript", ..., "metadata".
  std::string_view kind() const;
  // Metadata: an object's members beside "kind" (its own "kind" written last, so it wins),
  // null adds nothing, any other value fails as a serialization error.
  Result<Json> to_json() const;
};

}  // namespace nuvro::tts
