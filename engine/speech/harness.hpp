#pragma once
// The speech harness: one audio source driven through one streaming session per run, its events
// turned into a speaker-labelled conversation, with a live event stream for any number of
// subscribers and one `harness_iteration` bus event per step.
//
// A run is three pieces: the run's loop of steps; the session actor, one task per run that
// pushes the audio in 100 ms chunks and forwards what the session says over an unbounded
// channel (audio_source, session_actor); and the loop strategy that drains the forwarded items
// each step (loop_strategy).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/semver.hpp"
#include "engine/observe/bus.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/held.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/speech/conversation.hpp"
#include "engine/speech/diarize.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech {

// ---- spec ------------------------------------------------------------------------------------

struct DiarizationPolicy {
  enum class Kind : std::uint8_t { Off, Backend, Layered };
  Kind kind = Kind::Backend;
  DiarizerHandle diarizer;  // layered only

  static DiarizationPolicy off() { return {Kind::Off, nullptr}; }
  static DiarizationPolicy backend() { return {Kind::Backend, nullptr}; }
  static DiarizationPolicy layered(DiarizerHandle d) { return {Kind::Layered, std::move(d)}; }
  std::string_view name() const;  // "off", "backend", "layered"
};

enum class SttVoiceMode : std::uint8_t { TurnBased, Live };
std::string_view voice_mode_name(SttVoiceMode m);  // "turn_based", "live"

struct SttHarnessSpec {
  // How long a session whose stream ends by itself may take to end it after `finish`.
  static constexpr std::uint32_t kDefaultFinishTimeoutMs = 30000;

  DiarizationPolicy diarization;
  StreamOptions stream;
  SttVoiceMode voice_mode = SttVoiceMode::TurnBased;
  std::uint32_t silence_ms = 800;
  std::string id;
  Version version{0, 1, 0, {}, {}};
  std::uint32_t token_budget = 0;
  std::uint32_t finish_timeout_ms = kDefaultFinishTimeoutMs;
};

// ---- events ----------------------------------------------------------------------------------

struct SttHarnessEvent {
  struct Started {
    std::string backend;
    std::string diarization;
  };
  struct Partial {
    std::string text;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
  };
  struct UtteranceCommitted {
    SttTurn turn;
  };
  struct SpeakerChanged {
    Speaker speaker;
    std::uint32_t at_ms = 0;
  };
  struct UtteranceEnd {
    std::uint32_t at_ms = 0;
  };
  struct Metadata {
    Json data;
  };
  struct DiarizationWarning {
    std::string detail;
  };
  struct Finished {
    std::string reason;
    std::uint64_t turn_count = 0;
    float total_audio_secs = 0;
  };
  struct Error {
    std::string detail;
  };
  std::variant<Started, Partial, UtteranceCommitted, SpeakerChanged, UtteranceEnd, Metadata, DiarizationWarning,
               Finished, Error>
      value;

  // "started", "partial", "utterance_committed", ...
  std::string_view kind() const;
  // "kind" and the kind's fields, keys sorted.
  Result<Json> to_json() const;
};

// One subscription to a harness's events. Readers of one stream take turns (FIFO); what the
// stream lagged past is skipped. It holds the receiver only, never the harness.
class SttEventStream {
 public:
  explicit SttEventStream(rt::broadcast::Receiver<SttHarnessEvent> rx);
  // The next event, nullopt once the harness and every run are gone. A cancelled wait takes
  // nothing.
  boost::asio::awaitable<std::optional<SttHarnessEvent>> recv() const;

  // recv with the stream's permit still held (engine/rt/held.hpp).
  using Held = rt::Held<SttHarnessEvent, rt::AsyncMutex::Guard>;
  boost::asio::awaitable<Held> recv_held() const;
  // recv_held without waiting: nullopt while another read holds the permit or nothing new is kept.
  std::optional<Held> try_recv_held() const;
  // Where an event goes back (Held::back), as whoever holds the permit knows it.
  std::shared_ptr<const void> returned_slot() const { return std::shared_ptr<const void>(state_, &state_->returned); }

 private:
  struct State {
    rt::AsyncMutex permit;
    rt::broadcast::Receiver<SttHarnessEvent> rx;
    std::optional<SttHarnessEvent> returned;  // under permit
  };
  static boost::asio::awaitable<Held> recv_on(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
};

// ---- audio source ----------------------------------------------------------------------------

struct PcmChunk {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  SharedBytes pcm;  // the same samples as little-endian i16
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // nullopt at the end of the audio (and on every later call).
  virtual boost::asio::awaitable<HarnessResult<std::optional<PcmChunk>>> next_chunk() = 0;
  virtual AudioFormat format() const = 0;
};

class PcmAudioSource final : public AudioSource {
 public:
  // Mono (each frame's mean; a trailing partial frame dropped), rate at least 1, 100 ms chunks.
  PcmAudioSource(const std::vector<float>& interleaved, std::uint32_t sample_rate, std::uint16_t channels);
  // Files and bytes are decoded (Stt on failure); PCM is taken as given.
  static HarnessResult<std::unique_ptr<AudioSource>> from_input(AudioInput input);

  // The next chunk at once, nullopt at the end.
  std::optional<PcmChunk> take_chunk();
  boost::asio::awaitable<HarnessResult<std::optional<PcmChunk>>> next_chunk() override;
  AudioFormat format() const override { return AudioFormat::pcm(sample_rate_, 1, SampleFormat::I16); }

  const std::vector<float>& samples() const { return samples_; }
  std::size_t chunk_len() const { return chunk_len_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  std::vector<float> samples_;
  std::size_t cursor_ = 0;
  std::size_t chunk_len_ = 1;
  std::uint32_t sample_rate_ = 1;
};

// The mono mean of interleaved frames (a trailing partial frame dropped), into `out`.
void mix_to_mono(const float* interleaved, std::size_t n, std::uint16_t channels, std::vector<float>& out);
// Each sample clamped to [-1, 1], times 32767, truncated (NaN 0), as little-endian i16 bytes.
void pcm16_bytes(const float* samples, std::size_t n, std::uint8_t* out);

// ---- run pieces ------------------------------------------------------------------------------

using ForwardedItem = StreamItem;

struct CapturedBlock {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

struct StepRecord {
  std::string outcome;
  std::uint64_t iteration = 0;
  std::uint64_t timestamp_ms = 0;
};

struct SttHarnessState {
  std::vector<StepRecord> history;
  SttConversation conversation;
  std::uint64_t iteration = 0;
  std::uint32_t token_budget = 0;
  bool done = false;
};

struct DiarizationContext {
  DiarizationPolicy policy;
  std::vector<float> buffer;
  std::optional<rt::mpsc::Receiver<CapturedBlock>> captured;  // layered only
  std::uint32_t sample_rate = 16000;
  DiarizationSupport support = DiarizationSupport::None;
};

// What the run keeps of its session actor: the receiving end of the forwarded items.
struct SessionActorHandle {
  rt::mpsc::Receiver<ForwardedItem> items;
};

struct StepContext {
  SttHarnessState& state;
  SessionActorHandle& actor;
  DiarizationContext& diarization;
  rt::broadcast::Sender<SttHarnessEvent>& events;
};

struct SttStepOutcome {
  enum class Kind : std::uint8_t { Continue, Done };
  Kind kind = Kind::Continue;
  std::string label;
};

class SttLoopStrategy {
 public:
  virtual ~SttLoopStrategy() = default;
  virtual boost::asio::awaitable<HarnessResult<SttStepOutcome>> step(StepContext& ctx) = 0;
};

class SttTermination {
 public:
  virtual ~SttTermination() = default;
  virtual std::optional<std::string> check(const SttHarnessState& state) const = 0;
};

class NeverTerminate final : public SttTermination {
 public:
  std::optional<std::string> check(const SttHarnessState&) const override { return std::nullopt; }
};

// Drains every forwarded item already there into one batch per step.
class StreamEventLoop final : public SttLoopStrategy {
 public:
  StreamEventLoop(SttVoiceMode mode, std::uint32_t silence_ms) : mode_(mode), silence_ms_(silence_ms) {}
  boost::asio::awaitable<HarnessResult<SttStepOutcome>> step(StepContext& ctx) override;
  SttVoiceMode mode() const { return mode_; }
  std::uint32_t silence_ms() const { return silence_ms_; }

 private:
  SttVoiceMode mode_;
  std::uint32_t silence_ms_;
};

// The winner among `spans` for a segment [start_ms, end_ms] of audio `duration_ms` long: the
// first span with the largest positive overlap, else the first span; nullopt without spans.
std::optional<Speaker> layered_speaker(const std::vector<DiarizationSpan>& spans, std::uint32_t start_ms,
                                       std::uint32_t end_ms, std::uint32_t duration_ms);
// duration of `samples` at `rate` (at least 1) in whole milliseconds, f32 arithmetic, saturating.
std::uint32_t captured_duration_ms(std::size_t samples, std::uint32_t rate);

// The session actor's settings, taken from the spec and the session.
struct SessionActorConfig {
  // Sessions whose stream ends only when they are closed: after `finish`, read until nothing has
  // come for `idle_ms`. Others: read to the stream's end, at most `finish_timeout_ms`.
  bool stream_ends_at_close = true;
  std::uint32_t idle_ms = 150;
  std::uint32_t finish_timeout_ms = SttHarnessSpec::kDefaultFinishTimeoutMs;
};

// The actor's whole life: push, forward, finish, read on, close.
boost::asio::awaitable<void> run_session_actor(std::unique_ptr<AudioSource> source,
                                               std::unique_ptr<StreamingSession> session,
                                               rt::mpsc::UnboundedSender<ForwardedItem> forward,
                                               std::optional<rt::mpsc::UnboundedSender<CapturedBlock>> capture,
                                               std::shared_ptr<std::atomic<bool>> stop, SessionActorConfig config);

// ---- harness ---------------------------------------------------------------------------------

class SttHarness {
 public:
  static constexpr std::size_t kEventCapacity = 512;

  SttHarness(SttHarnessSpec spec, SpeechToTextHandle engine, AudioInput audio, std::unique_ptr<SttLoopStrategy> loop,
             std::unique_ptr<SttTermination> termination);

  const SttHarnessSpec& spec() const { return spec_; }
  const observe::EventBus& bus() const { return bus_; }
  // Sees the events sent after the call.
  SttEventStream subscribe() const;
  // Takes the audio out first (a second run fails with Config), then drives one session.
  boost::asio::awaitable<HarnessResult<SttConversation>> run() const;

 private:
  void publish(const SttHarnessState& state, const std::string& run_id, std::string outcome) const;

  SttHarnessSpec spec_;
  SpeechToTextHandle engine_;
  std::unique_ptr<SttLoopStrategy> loop_;
  std::unique_ptr<SttTermination> termination_;
  observe::EventBus bus_;
  rt::broadcast::Sender<SttHarnessEvent> events_;
  mutable std::mutex audio_m_;
  mutable std::optional<AudioInput> audio_;
};

using SttHarnessHandle = std::shared_ptr<const SttHarness>;

}  // namespace nuvro::speech
