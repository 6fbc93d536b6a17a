#pragma once
// The network-free synthesis engine: silence whose length follows the text, whole, as a
// stream of 100 ms chunks, or in a realtime session that answers each call at once.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/rt/mpsc.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

class MockTts final : public TextToSpeech {
 public:
  explicit MockTts(std::uint32_t sample_rate = 16000, std::uint32_t extra_ms = 0, speech::AudioLimits limits = {})
      : sample_rate_(sample_rate), extra_ms_(extra_ms), limits_(limits) {}

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t extra_ms() const { return extra_ms_; }

  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::custom_named("mock"); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  // 12.5 ms per character, at least 0.1 s, plus extra_ms, in f32. A length above the decoded
  // sample cap fails with BackendRejected(0, ...) before anything is allocated.
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  // Every chunk is queued before this returns.
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

  // The number of samples a request of `characters` makes, or the refusal.
  SttResult<std::uint64_t> sample_count(std::uint32_t characters) const;

 private:
  std::uint32_t sample_rate_;
  std::uint32_t extra_ms_;
  speech::AudioLimits limits_;
};

// The mock's chunk stream. Its queue sits in a cell shared with every stream it lends, so a
// stream outlives the object, and `close` empties the cell for all of them at once.
class MockSynthesisStream final : public SynthesisStream {
 public:
  struct Cell {
    std::mutex m;
    std::deque<ChunkItem> items;  // complete: nothing is added after construction
  };

  MockSynthesisStream(AudioFormat format, std::deque<ChunkItem> items);

  const Capabilities& capabilities() const override;
  AudioFormat format() const override { return format_; }
  ChunkStreamHandle events() override;
  // Swaps in an ended, empty queue: unread chunks go, and lent streams end at their next read.
  boost::asio::awaitable<SttResult<void>> close() override;

 private:
  AudioFormat format_;
  std::shared_ptr<Cell> cell_;
};

class MockRealtimeSession final : public RealtimeSession {
 public:
  struct Queue {
    rt::AsyncMutex reader;  // one reader at a time, first come first served
    rt::mpsc::Receiver<RealtimeItem> rx;
  };

  explicit MockRealtimeSession(std::uint32_t sample_rate);

  const Capabilities& capabilities() const override;
  // OutboundText (final), AudioOut (rate/4 samples of silence as f32 LE, seq 0, final), Done.
  boost::asio::awaitable<SttResult<void>> push_text(std::string text) override;
  // InboundTranscript "(mock transcript)", not final; the audio is not read.
  boost::asio::awaitable<SttResult<void>> push_audio(SharedBytes audio) override;
  boost::asio::awaitable<SttResult<void>> commit_input() override;  // UserSpeechEnded
  boost::asio::awaitable<SttResult<void>> interrupt() override;     // BargeIn
  // Swaps in a sender whose queue is gone: streams end after what is queued; later events
  // are dropped. Adds no Done.
  boost::asio::awaitable<SttResult<void>> close() override;
  // Every call gives a stream over the one queue.
  RealtimeEventStreamHandle events() override;

 private:
  void send(RealtimeEvent event);

  std::uint32_t sample_rate_;
  std::shared_ptr<Queue> queue_;
  std::mutex m_;  // guards the sender against a holder on another thread
  rt::mpsc::UnboundedSender<RealtimeItem> tx_;
};

}  // namespace nuvro::tts
