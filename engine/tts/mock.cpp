/*
 * Turns a request's character count into a number of samples and then into zeroed audio, so
 * lengths, chunk numbers and events can be predicted without a model. sample_count is the common
 * gate: whole and chunked synthesis both call it before they allocate. Chunk streams drain a queue
 * that is filled up front, behind a plain mutex. Realtime sessions send events into an unbounded
 * queue instead, with a mutex on the sending side and an async lock on the reading side, because a
 * reader there may have to wait.
 */
#include "engine/tts/mock.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/tts/capabilities.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModel = "mock-tts-1";

// The F32 mono layout must agree with silence_bytes, which writes four bytes per sample.
AudioFormat mock_format(std::uint32_t rate) { return AudioFormat::pcm(rate, 1, SampleFormat::F32); }

// `count` samples of silence as 4-byte little-endian floats: 0.0f is four zero bytes.
SharedBytes silence_bytes(std::uint64_t count) {
  // A count of 0 gives a valid pointer to an empty vector, not a null one; 1600 samples give 6400
  // bytes.
  return std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(count) * 4, std::uint8_t{0});
}

// f32 → u64 without the undefined conversion outside the range: NaN and negatives give 0.
std::uint64_t saturating_count(float v) {
  // Every comparison with NaN is false, so the negated form catches it; v <= 0.0f would let NaN
  // through to the cast.
  if (!(v > 0.0f)) return 0;
  // The constant is 2^64, which a float holds exactly, while UINT64_MAX would round up to it.
  // Infinity also ends here.
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}


}  // namespace

const Capabilities& MockTts::capabilities() const { return mock_capabilities(); }

// The 0.1 s floor applies to the text alone and extra_ms_ is added afterwards. At 16000 Hz with no
// extra, 100 characters give 1.25 s and 20000 samples; 4 characters would give 0.05 s, are raised
// to 0.1 s and give 1600.
SttResult<std::uint64_t> MockTts::sample_count(std::uint32_t characters) const {
  const float seconds =
      std::max(static_cast<float>(characters) / 80.0f, 0.1f) + static_cast<float>(extra_ms_) / 1000.0f;
  const float samples = seconds * static_cast<float>(sample_rate_);
  const std::uint64_t n = saturating_count(samples);
  // A count equal to the limit is still accepted.
  if (n > limits_.max_decoded_samples)
    return speech::stt_fail(SttError::backend_rejected(
        0, fmt::format("mock tts: text needs {} samples, above the limit of {}", n, limits_.max_decoded_samples)));
  return n;
}

asio::awaitable<SttResult<AudioOutput>> MockTts::synthesize(SynthesisRequest request) const {
  const std::uint32_t chars = request.character_count();
  auto n = sample_count(chars);
  if (!n) co_return speech::stt_fail(n.error());
  AudioOutput out;
  // The count has already passed the limit, which therefore bounds this allocation.
  out.samples.assign(static_cast<std::size_t>(*n), 0.0f);
  out.sample_rate = sample_rate_;
  out.channels = 1;
  out.model_id = std::string(kModel);
  // Only a speech request with a library voice reports a voice id; other requests succeed with the
  // field left at its default.
  if (const auto* s = std::get_if<SynthesisRequest::Speech>(&request.value)) {
    if (const std::string* id = s->voice.library_id()) out.voice_id_used = *id;
  }
  out.backend = backend_kind();
  out.cost_usd = 0.0f;
  out.format = mock_format(sample_rate_);
  // A rate of 0 also makes the count 0, and 0/0 would give NaN, hence the separate case.
  out.duration_secs = sample_rate_ == 0 ? 0.0f : static_cast<float>(*n) / static_cast<float>(sample_rate_);
  out.characters_processed = chars;
  co_return out;
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> MockTts::synthesize_stream(
    SynthesisRequest request) const {
  auto count = sample_count(request.character_count());
  if (!count) co_return speech::stt_fail(count.error());
  const std::uint64_t n = *count;
  std::deque<ChunkItem> items;
  // Zero samples, as at a rate of 0, still produce one empty chunk marked final, so a reader sees
  // an end marker.
  if (n == 0) {
    items.push_back(AudioChunk{silence_bytes(0), 0, true, {}});
  } else {
    // 100 ms per chunk; below 10 Hz that would be no samples at all and the loop would not end.
    const std::uint64_t s = std::max<std::uint64_t>(sample_rate_ / 10, 1);
    for (std::uint64_t k = 0;; ++k) {
      const std::uint64_t begin = k * s;
      const std::uint64_t end = std::min(n, begin + s);
      // With >= an exact multiple ends on a full chunk instead of an extra empty one. At 16000 Hz
      // s is 1600: 3200 samples give two chunks, 3500 give 1600, 1600 and 300, numbered 0 to 2.
      const bool final = begin + s >= n;
      items.push_back(AudioChunk{silence_bytes(end - begin), k, final, {}});
      if (final) break;
    }
  }
  std::unique_ptr<SynthesisStream> stream = std::make_unique<MockSynthesisStream>(mock_format(sample_rate_), std::move(items));
  co_return stream;
}

asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> MockTts::open_realtime(RealtimeOptions) const {
  std::unique_ptr<RealtimeSession> s = std::make_unique<MockRealtimeSession>(sample_rate_);
  co_return s;
}

// ---- chunk stream -----------------------------------------------------------------------------

namespace {

// Streams over the same cell compete for its chunks: each chunk goes to one reader, not to all of
// them.
class MockChunkStream final : public ChunkStream {
 public:
  explicit MockChunkStream(std::shared_ptr<MockSynthesisStream::Cell> cell) : cell_(std::move(cell)) {}

  asio::awaitable<std::optional<ChunkItem>> next() override {
    std::optional<ChunkItem> item;
    {
      // The inner scope releases the lock before co_return, and nothing is awaited while it is
      // held.
      std::lock_guard lk(cell_->m);
      if (!cell_->items.empty()) {
        item = std::move(cell_->items.front());
        cell_->items.pop_front();
      }
    }
    co_return item;
  }

  std::optional<std::optional<ChunkItem>> try_next() override {
    std::optional<std::optional<ChunkItem>> out;
    // Engages the outer optional and leaves the inner one empty, which means the stream has ended.
    // An empty outer value would mean "nothing yet", which cannot happen here because the queue is
    // complete from the start.
    out.emplace();
    std::lock_guard lk(cell_->m);
    if (!cell_->items.empty()) {
      out->emplace(std::move(cell_->items.front()));
      cell_->items.pop_front();
    }
    return out;
  }

 private:
  std::shared_ptr<MockSynthesisStream::Cell> cell_;
};

}  // namespace

MockSynthesisStream::MockSynthesisStream(AudioFormat format, std::deque<ChunkItem> items)
    : format_(format), cell_(std::make_shared<Cell>()) {
  // No lock is needed, since no stream can hold the cell before the constructor returns.
  cell_->items = std::move(items);
}

const Capabilities& MockSynthesisStream::capabilities() const { return mock_capabilities(); }

ChunkStreamHandle MockSynthesisStream::events() { return std::make_shared<MockChunkStream>(cell_); }

asio::awaitable<SttResult<void>> MockSynthesisStream::close() {
  // Declared outside the locked scope so that the unread chunks are freed after the mutex is
  // released.
  std::deque<ChunkItem> dropped;
  {
    std::lock_guard lk(cell_->m);
    std::swap(dropped, cell_->items);
  }
  co_return SttResult<void>{};
}

// ---- realtime session -------------------------------------------------------------------------

namespace {

class MockRealtimeStream final : public RealtimeEventStream {
 public:
  explicit MockRealtimeStream(std::shared_ptr<MockRealtimeSession::Queue> q) : q_(std::move(q)) {}

  asio::awaitable<std::optional<RealtimeItem>> next() override {
    // The guard is held while recv waits, possibly for long, so this is an async lock: other
    // readers suspend instead of blocking their thread.
    auto guard = co_await q_->reader.lock();
    auto item = co_await q_->rx.recv();
    co_return item;
  }

  std::optional<std::optional<RealtimeItem>> try_next() override {
    auto guard = q_->reader.try_lock();
    // Another reader holds the queue, perhaps waiting in next(), so the answer is "nothing yet"
    // rather than "ended".
    if (!guard) return std::nullopt;
    return rt::mpsc::try_next(q_->rx);
  }

 private:
  std::shared_ptr<MockRealtimeSession::Queue> q_;
};

}  // namespace

MockRealtimeSession::MockRealtimeSession(std::uint32_t sample_rate)
    : sample_rate_(sample_rate), queue_(std::make_shared<Queue>()) {
  auto [tx, rx] = rt::mpsc::unbounded<RealtimeItem>();
  tx_ = std::move(tx);
  // The receiver lives in the shared queue, so a stream can outlast the session; the sender stays
  // with the session alone.
  queue_->rx = std::move(rx);
}

const Capabilities& MockRealtimeSession::capabilities() const { return mock_capabilities(); }

void MockRealtimeSession::send(RealtimeEvent event) {
  // Keeps close() from swapping tx_ in the middle of a send.
  std::lock_guard lk(m_);
  // After close nobody receives: the event is dropped.
  (void)tx_.send(std::move(event));
}

asio::awaitable<SttResult<void>> MockRealtimeSession::push_text(std::string text) {
  // Taken here instead of calling send(), which locks the same non-recursive mutex and would
  // deadlock. At 16000 Hz the reply carries 4000 samples, 16000 bytes.
  std::lock_guard lk(m_);
  // One lock around the three keeps a reply's events together against a concurrent caller.
  (void)tx_.send(RealtimeEvent{RealtimeEvent::OutboundText{std::move(text), true}});
  (void)tx_.send(RealtimeEvent{RealtimeEvent::AudioOut{AudioChunk{silence_bytes(sample_rate_ / 4), 0, true, {}}}});
  (void)tx_.send(RealtimeEvent{RealtimeEvent::Done{}});
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockRealtimeSession::push_audio(SharedBytes) {
  send(RealtimeEvent{RealtimeEvent::InboundTranscript{"(mock transcript)", false}});
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockRealtimeSession::commit_input() {
  send(RealtimeEvent{RealtimeEvent::UserSpeechEnded{}});
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockRealtimeSession::interrupt() {
  // Only adds an event; whatever is already queued stays there to be read.
  send(RealtimeEvent{RealtimeEvent::BargeIn{}});
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> MockRealtimeSession::close() {
  auto [tx, rx] = rt::mpsc::unbounded<RealtimeItem>();
  {
    std::lock_guard lk(m_);
    // tx_ remains a usable sender, so send() needs no closed flag and a second close() simply
    // swaps again.
    std::swap(tx_, tx);
  }
  // `tx` (the old sender) and `rx` (the new queue's receiver) go here: the old queue has no
  // sender left and the new one no receiver.
  co_return SttResult<void>{};
}

RealtimeEventStreamHandle MockRealtimeSession::events() { return std::make_shared<MockRealtimeStream>(queue_); }

}  // namespace nuvro::tts
