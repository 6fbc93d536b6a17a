/*
 * Holds the data that passes between callers and speech engines as plain value types with public
 * fields, defaults and, for several, small factories. A transcript owns segments, which own words
 * and an optional speaker, and a final stream event carries the same segment type. Copies are
 * independent, except that encoded audio bytes are shared through a pointer to const data. No
 * constructor checks a combination of fields, so code that fills a record by hand must keep the
 * rules noted on each type.
 */
#pragma once
// Speech recognition records: what an engine is, what it can do, the audio handed to it, its
// options and its results, with their JSON forms (keys sorted, as every engine object).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::speech {

// Audio bytes shared between copies of an input and between a pusher and its session.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The custom string has a meaning only when kind is Custom. Equality compares both fields, so a
// stray name on a built-in kind makes two otherwise equal backends differ. A default object is a
// Custom backend with an empty name.
struct BackendKind {
  enum class Kind : std::uint8_t { OpenAi, Deepgram, AssemblyAi, WhisperLocal, Custom };
  Kind kind = Kind::Custom;
  std::string custom;  // the name of a Custom backend

  static BackendKind custom_named(std::string name) { return {Kind::Custom, std::move(name)}; }
  // "openai", "deepgram", "assemblyai", "whisper_local" or the custom name.
  std::string_view name() const;
  bool operator==(const BackendKind&) const = default;
};

enum class TransportKind : std::uint8_t { Rest, WebSocket, LocalModel, Hybrid };
std::string_view transport_kind_name(TransportKind k);  // "rest", "websocket", ...

enum class SampleFormat : std::uint8_t { I16, I32, F32 };
std::string_view sample_format_name(SampleFormat s);  // "i16", "i32", "f32"

// One struct covers all formats, and kind decides which of the other fields count. Equality still
// compares all four: a Wav with sample_rate 16000 is not equal to AudioFormat::of(Kind::Wav),
// whose rate is 0.
struct AudioFormat {
  // The order is tied to the name table in AudioFormat::name, which is indexed by these values.
  enum class Kind : std::uint8_t { Pcm, Wav, Mp3, Flac, Ogg, Opus, Webm, Mp4, Aac, Mulaw };
  Kind kind = Kind::Wav;
  std::uint32_t sample_rate = 0;  // pcm and mulaw
  std::uint16_t channels = 0;     // pcm
  SampleFormat sample = SampleFormat::I16;  // pcm

  // Sets the kind alone. For Pcm and Mulaw use the factories below, or the rate stays 0 and is
  // serialized as 0.
  static AudioFormat of(Kind k) { return AudioFormat{k}; }
  static AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, SampleFormat sample) {
    return {Kind::Pcm, rate, channels, sample};
  }
  static AudioFormat mulaw(std::uint32_t rate) { return {Kind::Mulaw, rate}; }

  // The "kind" name: "pcm", "wav", ..., "mulaw".
  std::string_view name() const;
  // {"kind": ...} plus "sample_rate" (pcm, mulaw), "channels" and "sample" (pcm).
  Result<Json> serialize() const;
  bool operator==(const AudioFormat&) const = default;
};

// Holds one of a path, encoded bytes with their format, or decoded float samples. A default object
// is a File with an empty path, as that is the first alternative.
struct AudioInput {
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct Bytes {
    // May be null, so test it before reading. The bytes are const because other copies of the
    // input may point to the same buffer.
    SharedBytes data;
    AudioFormat format;
  };
  // The vector holds frames times channels values: one second of stereo at 48000 Hz is 96000
  // floats, ordered left, right, left, right.
  struct Pcm {
    std::vector<float> samples;  // interleaved frame by frame
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
  };
  std::variant<File, Bytes, Pcm> value;

  static AudioInput file(std::string path) { return {File{std::move(path)}}; }
  static AudioInput bytes(SharedBytes data, AudioFormat format) { return {Bytes{std::move(data), format}}; }
  static AudioInput bytes(std::vector<std::uint8_t> data, AudioFormat format);
  static AudioInput pcm(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
    return {Pcm{std::move(samples), rate, channels}};
  }
};

// Same layout as AudioInput::Pcm, but comparable. Samples compare as floats, so a buffer holding a
// NaN is not equal even to its own copy.
struct PcmBuffer {
  std::vector<float> samples;  // interleaved frame by frame
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const PcmBuffer&) const = default;
};

// An unset language or model leaves the choice to the engine, which may take it from its own
// configuration. Punctuation is the one switch that starts on.
struct TranscribeOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  bool diarize = false;
  bool punctuation = true;
  bool profanity_filter = false;
  std::vector<std::string> keywords;
  std::optional<std::string> initial_prompt;
  std::optional<Json> extra;
  bool operator==(const TranscribeOptions&) const = default;
};

struct StreamOptions {
  std::optional<AudioFormat> format;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> model;
  std::optional<Json> extra;
  bool operator==(const StreamOptions&) const = default;
};

enum class DiarizationSupport : std::uint8_t { None, SpeakerCount, NamedSpeakers };
std::string_view diarization_support_name(DiarizationSupport d);     // "none", "speaker_count", ...
std::string_view diarization_support_display(DiarizationSupport d);  // "None", "SpeakerCount", ...

// An empty subset is not the same as any(): subset({}) names no language at all, while any()
// accepts all of them and its code list has no meaning.
struct LanguageSupport {
  bool all = true;
  std::vector<std::string> codes;  // when not all

  static LanguageSupport any() { return {}; }
  static LanguageSupport subset(std::vector<std::string> codes) { return {false, std::move(codes)}; }
  bool operator==(const LanguageSupport&) const = default;
};

// A default object claims no feature, with one exception: languages starts as all, so an engine
// with a limited set must assign a subset. An unset optional means that no figure is given, which
// differs from a figure of 0.
struct Capabilities {
  bool batch = false;
  bool streaming_push = false;
  bool realtime_microphone = false;
  DiarizationSupport diarization = DiarizationSupport::None;
  bool word_timestamps = false;
  bool utterance_timestamps = false;
  bool language_detection = false;
  LanguageSupport languages;
  bool punctuation = false;
  bool profanity_filter = false;
  std::optional<std::uint32_t> max_audio_secs;
  std::optional<std::uint16_t> max_concurrent_streams;
  std::optional<float> real_time_factor;
  bool requires_network = false;
  std::vector<AudioFormat> supported_audio_formats;
  std::optional<std::uint32_t> min_chunk_ms;
  bool partial_results = false;
  bool redaction = false;
  bool vad_endpointing = false;
  bool custom_vocabulary = false;
  std::optional<float> cost_per_audio_min_usd;

  Result<Json> to_json() const;
  bool operator==(const Capabilities&) const = default;
};

// An unset confidence means that no score was given and must not be read as a score of 0.
struct Word {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::optional<float> confidence;
  bool operator==(const Word&) const = default;
};

struct Speaker {
  std::uint8_t id = 0;
  std::optional<std::string> label;
  bool operator==(const Speaker&) const = default;
};

// The times are stored on their own and not derived from words, so code that edits the words must
// update them too.
struct Segment {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::vector<Word> words;
  std::optional<Speaker> speaker;
  std::optional<float> confidence;

  Result<Json> serialize() const;
  bool operator==(const Segment&) const = default;
};

// The full text is stored beside the segments, and nothing here keeps the two in step.
struct Transcript {
  std::string text;
  std::optional<std::string> language;
  std::vector<Segment> segments;
  float duration_secs = 0;
  BackendKind backend;
  std::optional<std::string> model_id;
  std::optional<float> cost_usd;

  Result<Json> to_json() const;
  bool operator==(const Transcript&) const = default;
};

struct StreamEvent {
  struct Partial {
    std::string text;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::vector<Word> words;
    bool operator==(const Partial&) const = default;
  };
  struct Final {
    Segment segment;
    bool operator==(const Final&) const = default;
  };
  struct SpeakerTurn {
    Speaker speaker;
    std::uint32_t at_ms = 0;
    bool operator==(const SpeakerTurn&) const = default;
  };
  struct UtteranceEnd {
    std::uint32_t at_ms = 0;
    bool operator==(const UtteranceEnd&) const = default;
  };
  struct Metadata {
    // Any JSON value can be stored; its shape is checked only when the event is serialized.
    Json value;
    bool operator==(const Metadata&) const = default;
  };
  // The order of the alternatives is part of the contract with kind(), which uses the index to
  // find the name.
  std::variant<Partial, Final, SpeakerTurn, UtteranceEnd, Metadata> value;

  // "partial", "final", "speaker_turn", "utterance_end", "metadata".
  std::string_view kind() const;
  // Metadata merges an object's members beside "kind", null adds nothing, and any other value
  // fails as a serialization error.
  Result<Json> to_json() const;
  bool operator==(const StreamEvent&) const = default;
};

}  // namespace nuvro::speech
