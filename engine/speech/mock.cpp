/*
 * Answers transcription requests without running a model: the text is a preset string or one built
 * from the input's size, and the duration is fixed or worked out from the PCM layout. A streaming
 * session is built around one unbounded queue. push_audio and finish put events in under the
 * session's mutex, while the streams handed out by events take them out under the queue's own
 * reader lock. finish adds the final but leaves the queue open, so a reader sees the end only once
 * the sender is gone, through close or the session's destruction, and the queued items are used
 * up.
 */
#include "engine/speech/mock.hpp"

#include <utility>
#include <variant>

#include "engine/rt/task.hpp"
#include "engine/speech/millis.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

// Built once on the first call, which the language makes thread-safe, and then shared by reference
// between the engine and its sessions.
const Capabilities& mock_capabilities() {
  static const Capabilities caps = [] {
    Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = DiarizationSupport::SpeakerCount;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::any();
    c.punctuation = true;
    c.profanity_filter = false;
    c.max_concurrent_streams = 8;
    c.real_time_factor = 0.0f;
    c.requires_network = false;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Ogg)};
    c.min_chunk_ms = 20;
    c.partial_results = true;
    c.vad_endpointing = true;
    c.cost_per_audio_min_usd = 0.0f;
    return c;
  }();
  return caps;
}

namespace {

std::string default_text(std::uint64_t size) { return "mock transcript (" + std::to_string(size) + " bytes)"; }

struct SizeAndDuration {
  std::uint64_t size = 0;
  float duration = 0;
};

}  // namespace

asio::awaitable<SttResult<Transcript>> MockSpeechToText::transcribe(AudioInput input, TranscribeOptions options) const {
  SizeAndDuration sd;
  if (auto* f = std::get_if<AudioInput::File>(&input.value)) {
    const std::uint64_t cap = limits_.max_file_bytes;
    // Owns the path and the limit, so the job on the blocking pool does not reach back into this
    // object. Only the byte count comes back; the content is freed there.
    auto read = [path = std::move(f->path), cap]() -> SttResult<std::uint64_t> {
      auto bytes = read_audio_file(path, cap);
      if (!bytes) return stt_fail(bytes.error());
      return bytes->size();
    };
    auto op = rt::spawn_blocking(std::move(read));
    auto size = co_await std::move(op);
    if (!size) co_return stt_fail(size.error());
    // Files and byte buffers get a fixed half second, as nothing is decoded, so their segment ends
    // at 500 ms.
    sd = {*size, 0.5f};
  } else if (auto* b = std::get_if<AudioInput::Bytes>(&input.value)) {
    sd = {b->data ? b->data->size() : 0, 0.5f};
  } else {
    const auto& p = std::get<AudioInput::Pcm>(input.value);
    // Counts samples over all channels. 32000 samples at 16000 Hz in 2 channels last 1 second,
    // giving an end of 1000 ms.
    sd.size = p.samples.size();
    // A zero rate or channel count leaves the duration at 0 instead of dividing by zero.
    if (p.sample_rate != 0 && p.channels != 0)
      sd.duration = static_cast<float>(p.samples.size()) /
                    (static_cast<float>(p.sample_rate) * static_cast<float>(p.channels));
  }
  Transcript t;
  t.text = text_ ? *text_ : default_text(sd.size);
  // The language asked for in the call wins over the one given to the constructor.
  t.language = options.language ? options.language : language_;
  Segment seg;
  seg.text = t.text;
  seg.end_ms = secs_to_ms(sd.duration);
  t.segments.push_back(std::move(seg));
  t.duration_secs = sd.duration;
  t.backend = backend_kind();
  t.model_id = "mock-stt-1";
  co_return t;
}

// The options have no effect. Without a preset text the session's final reads "mock transcript (0
// bytes)".
asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> MockSpeechToText::open_stream(StreamOptions) const {
  std::unique_ptr<StreamingSession> s = std::make_unique<MockStreamingSession>(text_ ? *text_ : default_text(0));
  co_return s;
}

namespace {

// Shares ownership of the queue, so a stream stays usable after its session is destroyed and can
// still read what was queued.
class MockEventStream final : public EventStream {
 public:
  explicit MockEventStream(std::shared_ptr<MockStreamingSession::Queue> q) : q_(std::move(q)) {}

  asio::awaitable<std::optional<StreamItem>> next() override {
    // The lock is held across the wait below, so a second reader queues up here instead of
    // receiving at the same time.
    auto guard = co_await q_->reader.lock();
    auto item = co_await q_->rx.recv();
    co_return item;
  }

  // Never waits: a busy reader lock and an open but empty queue both give the default result.
  // Ended is reported only when the queue is closed.
  Polled try_next() override {
    auto guard = q_->reader.try_lock();
    if (!guard) return {};
    auto r = q_->rx.try_recv();
    if (r) return {Polled::State::Item, std::move(*r)};
    if (r.error() == rt::TryRecvError::Closed) return {Polled::State::Ended, std::nullopt};
    return {};
  }

 private:
  std::shared_ptr<MockStreamingSession::Queue> q_;
};

}  // namespace

MockStreamingSession::MockStreamingSession(std::string text)
    : text_(std::move(text)), queue_(std::make_shared<Queue>()) {
  auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
  tx_ = std::move(tx);
  queue_->rx = std::move(rx);
}

void MockStreamingSession::send(StreamItem item) {
  // After close nobody receives: the event is dropped.
  (void)tx_.send(std::move(item));
}

// The total changes and its partial is queued under one lock, so totals appear in order: pushes of
// 3200 and 1600 bytes give "(partial 3200)" and "(partial 4800)". A null chunk adds nothing but
// still queues a partial. No co_await may be added while the mutex is held.
asio::awaitable<SttResult<void>> MockStreamingSession::push_audio(SharedBytes chunk) {
  std::lock_guard lk(m_);
  total_ += chunk ? chunk->size() : 0;
  send(StreamEvent{StreamEvent::Partial{"(partial " + std::to_string(total_) + ")", 0, 0, {}}});
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockStreamingSession::finish() {
  std::lock_guard lk(m_);
  // Checked and set under the lock, so concurrent calls still queue a single final.
  if (!finished_) {
    finished_ = true;
    Segment seg;
    seg.text = text_;
    seg.confidence = 1.0f;
    send(StreamEvent{StreamEvent::Final{std::move(seg)}});
  }
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockStreamingSession::close() {
  auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
  {
    // Only the swap needs the lock. The old sender is destroyed after it is released, so closing
    // the queue happens outside the mutex.
    std::lock_guard lk(m_);
    std::swap(tx_, tx);
  }
  // `tx` (the old sender) and `rx` (the new queue's receiver) go here: the old queue has no
  // sender left and the new one no receiver.
  co_return SttResult<void>{};
}

// Streams from separate calls compete for the same items: each item goes to one of them, not to
// all.
EventStreamHandle MockStreamingSession::events() { return std::make_shared<MockEventStream>(queue_); }

std::uint64_t MockStreamingSession::total() const {
  std::lock_guard lk(m_);
  return total_;
}

bool MockStreamingSession::finished() const {
  std::lock_guard lk(m_);
  return finished_;
}

}  // namespace nuvro::speech
