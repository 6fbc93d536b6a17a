/*
 * Pairs four configuration structs with four TextToSpeech classes that share one shape. Each
 * runner stores its configuration by value, exposes it read-only through config(), and answers
 * backend_kind and transport_kind with constants, so a caller can inspect an engine without asking
 * it for audio. Kokoro and Piper are configured by file paths and report LocalModel; MOSS and XTTS
 * are configured by an endpoint and report Hybrid. The synthesis methods are const and return
 * awaitables of SttResult, so a refusal reaches the caller as a value once awaited.
 */
#pragma once
// The on-device (Kokoro, Piper) and colocated-server (MOSS, XTTS) engines in a build without
// their back ends: configurations, identities and capability records are real, each
// construction warns once, and every synthesis operation fails with a model-load error naming
// the missing feature (Kokoro and Piper first refuse request shapes they never serve).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tts/engine.hpp"

namespace nuvro::tts {

// An absolute URL, checked when parsed; held as its text.
struct Endpoint {
  // Building the struct directly stores the text without running parse, as the default endpoints
  // in the configurations below do, so only a value that came out of parse has been through its
  // check.
  std::string text;
  // The parser's message on failure.
  static std::expected<Endpoint, std::string> parse(std::string_view text);
  // Compares the texts byte by byte: two that differ only in a final slash are unequal, even when
  // they reach the same server.
  bool operator==(const Endpoint&) const = default;
};

struct KokoroConfig {
  std::string model_path;
  std::string voices_path;
  std::string default_voice;
  float speed = 0.0f;
  bool use_gpu = false;
};

struct PiperVoice {
  std::string id;
  std::string onnx_path;
  std::string config_path;
  // Unset means no language was given, which stays distinct from an empty string.
  std::optional<std::string> language;
};

struct PiperConfig {
  std::vector<PiperVoice> voices;
  // In Piper this stretches phoneme durations: 2.0 takes about twice as long as 1.0, so larger
  // values speak more slowly.
  float length_scale = 1.0f;
  // In Piper this sets how much random variation goes into the generated sound, while noise_w
  // varies the phoneme lengths.
  float noise_scale = 0.667f;
  float noise_w = 0.8f;
  bool use_gpu = false;
};

// Zero is Delay8b, so a value-initialised variant differs from MossConfig's default of Local1_7b;
// reordering the enumerators changes their numbers.
enum class MossModelVariant : std::uint8_t { Delay8b, Local1_7b, Ttsd, VoiceGenerator, SoundEffect, Realtime };
// "delay_8b", "local_1_7b", "ttsd" (also spelt "tssd"), "voice_generator", "sound_effect",
// "realtime"; exact case, anything else is none.
std::optional<MossModelVariant> moss_model_variant(std::string_view name);

// The built-in loopback endpoints; settings of the caller.
inline constexpr std::string_view kMossDefaultEndpoint = "http://127.0.0.1:30000/";
inline constexpr std::string_view kXttsDefaultEndpoint = "http://127.0.0.1:8020/";

struct MossConfig {
  // The braces fill Endpoint::text; std::string is spelt out because a string_view does not
  // convert to one implicitly.
  Endpoint endpoint{std::string(kMossDefaultEndpoint)};
  MossModelVariant model_variant = MossModelVariant::Local1_7b;
  std::optional<std::string> default_voice;
  std::optional<std::string> bearer_token;
};

struct XttsConfig {
  Endpoint endpoint{std::string(kXttsDefaultEndpoint)};
  std::string default_language = "en";
  std::optional<std::string> default_speaker;
  std::optional<std::string> bearer_token;
};

class KokoroRunner final : public TextToSpeech {
 public:
  explicit KokoroRunner(KokoroConfig config);
  // The reference points into the runner and is valid only while the runner lives.
  const KokoroConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::Kokoro); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  // Nothing declared here replaces it after construction; a different configuration needs a new
  // runner.
  KokoroConfig config_;
};

class PiperRunner final : public TextToSpeech {
 public:
  explicit PiperRunner(PiperConfig config);
  const PiperConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::Piper); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  PiperConfig config_;
};

class MossRunner final : public TextToSpeech {
 public:
  explicit MossRunner(MossConfig config);
  const MossConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::MossTts); }
  TransportKind transport_kind() const override { return TransportKind::Hybrid; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  MossConfig config_;
};

class XttsRunner final : public TextToSpeech {
 public:
  explicit XttsRunner(XttsConfig config);
  const XttsConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::XttsV2); }
  TransportKind transport_kind() const override { return TransportKind::Hybrid; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  XttsConfig config_;
};

}  // namespace nuvro::tts
