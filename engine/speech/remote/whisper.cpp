/*
 * Provides a speech-to-text engine that describes itself but refuses all work. The factory checks
 * the model path only to log a warning, then hands out a shared immutable runner. Its capability
 * record is one process-wide constant, while transcription and streaming requests each resolve to
 * an error through a small static coroutine.
 */
#include "engine/speech/remote/whisper.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/rt/spin.hpp"

namespace nuvro::speech::whisper {

namespace asio = boost::asio;

std::uint32_t whisper_default_threads() { return static_cast<std::uint32_t>(rt::available_cores()); }

const Capabilities& whisper_capabilities() {
  // Built once on first use, with initialization that is safe across threads; the reference stays
  // valid after any runner is gone.
  static const Capabilities caps = [] {
    using K = AudioFormat::Kind;
    Capabilities c;
    c.batch = true;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::any();
    c.punctuation = true;
    c.max_concurrent_streams = 1;
    c.real_time_factor = 0.4f;
    c.supported_audio_formats = {AudioFormat::of(K::Wav), AudioFormat::of(K::Mp3), AudioFormat::of(K::Flac),
                                 AudioFormat::of(K::Ogg), AudioFormat::of(K::Mp4), AudioFormat::of(K::Webm)};
    c.cost_per_audio_min_usd = 0.0f;
    return c;
  }();
  return caps;
}

namespace {

class WhisperRunner final : public SpeechToText {
 public:
  explicit WhisperRunner(WhisperConfig config) : config_(std::move(config)) {}

  const Capabilities& capabilities() const override { return whisper_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind{BackendKind::Kind::WhisperLocal}; }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }

  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput, TranscribeOptions options) const override {
    // Not a coroutine itself: the flag is copied into refuse's frame, so nothing there refers to
    // options once this returns.
    return refuse(options.diarize);
  }
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions) const override {
    return refuse_stream();
  }

 private:
  static asio::awaitable<SttResult<Transcript>> refuse(bool diarize) {
    // Tested first, so a diarize request gets the unsupported error and others get the model-load
    // one.
    if (diarize) co_return stt_fail(SttError::unsupported("diarization"));
    co_return stt_fail(SttError::model_load(std::string(kNoModelRuntime)));
  }
  static asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> refuse_stream() {
    co_return stt_fail(SttError::unsupported("streaming_push"));
  }

  WhisperConfig config_;
};

bool path_exists(const std::string& path) {
  // c_str() would end at the first NUL, so "a\0b" would be looked up as "a" and could wrongly
  // match.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st{};
  // Directories count as existing too, and any stat failure, such as a denied parent directory,
  // counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SpeechToTextHandle make_whisper(WhisperConfig config) {
  if (!path_exists(config.model_path))
    log::warn(kRunnerTarget,
              "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also disabled, so this "
              "won't load anything)",
              {{"path", config.model_path}});
  // Moved only after the check and the warning have read model_path.
  return std::make_shared<const WhisperRunner>(std::move(config));
}

}  // namespace nuvro::speech::whisper
