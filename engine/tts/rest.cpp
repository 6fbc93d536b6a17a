/*
 * Maps failed HTTP responses to speech errors, builds request values and turns a streamed response
 * body into a queue of audio chunks. start_stream spawns pump, which owns the response and the
 * sending end, while RestSynthesisStream keeps the receiving end until events moves it into a
 * QueueStream or close drops it. When pump returns, its sender goes with it and the queue ends.
 */
#include "engine/tts/rest.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "engine/base/text.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/rt/task.hpp"
#include "engine/speech/remote/http.hpp"

namespace nuvro::tts::rest {

namespace asio = boost::asio;

SttError classify_status(std::uint16_t status, std::uint64_t retry_ms, std::string body) {
  if (status == 401 || status == 403) return SttError::auth();
  if (status == 429) return SttError::rate_limited(retry_ms);
  return SttError::backend_rejected(status, std::move(body));
}

asio::awaitable<SttError> classify_response(net::HttpResponse response, bool read_retry_after) {
  std::uint64_t retry_ms = kDefaultRetryAfterMs;
  if (read_retry_after) {
    if (auto h = response.header("retry-after")) {
      if (auto ms = speech::remote::retry_after_ms(*h)) retry_ms = *ms;
    }
  }
  const std::uint16_t status = response.status();
  std::string body;
  // The statuses skipped here are those for which classify_status ignores the body, so the two
  // lists must change together.
  if (status != 401 && status != 403 && status != 429) {
    auto reading = response.text();
    auto text = co_await std::move(reading);
    if (text) body = std::move(*text);
  }
  co_return classify_status(status, retry_ms, std::move(body));
}

JsonOrdered f32_number(float value) {
  if (!std::isfinite(value)) return JsonOrdered(nullptr);
  // The float's own shortest digits, read back as a double, keep their short form when written.
  const std::string digits = float32_display(value);
  // Widening 0.3f directly would write 0.30000001192092896; going through its text "0.3" gives the
  // double that prints as 0.3.
  return JsonOrdered(std::strtod(digits.c_str(), nullptr));
}

SttResult<std::string> bearer_header(const net::ApiKey& key) {
  auto secret = speech::remote::resolve_key(key);
  if (!secret) return stt_fail(secret.error());
  std::string header = "Bearer ";
  header.append(secret->expose());
  return header;
}

namespace {

class QueueStream final : public ChunkStream {
 public:
  explicit QueueStream(rt::mpsc::Receiver<ChunkItem> rx) : rx_(std::move(rx)) {}

  asio::awaitable<std::optional<ChunkItem>> next() override {
    // The guard lives until the coroutine ends, so concurrent calls receive one at a time.
    auto locking = reader_.lock();
    auto guard = co_await std::move(locking);
    auto receiving = rx_.recv();
    auto item = co_await std::move(receiving);
    co_return item;
  }

  // An outer nullopt means no answer without waiting, as when another reader holds the lock; an
  // inner nullopt is the end of the stream.
  std::optional<std::optional<ChunkItem>> try_next() override {
    auto guard = reader_.try_lock();
    if (!guard) return std::nullopt;
    return rt::mpsc::try_next(rx_);
  }

 private:
  rt::AsyncMutex reader_;  // one reader at a time
  rt::mpsc::Receiver<ChunkItem> rx_;
};

rt::mpsc::Receiver<ChunkItem> ended_receiver() {
  auto [tx, rx] = rt::mpsc::bounded<ChunkItem>(1);
  return std::move(rx);  // the sender goes here: the queue has ended
}

asio::awaitable<void> put(rt::mpsc::Sender<ChunkItem>& tx, ChunkItem item) {
  // A receiver that is gone drops the item; the body is still read to its end.
  auto sending = tx.send(std::move(item));
  (void)co_await std::move(sending);
}

AudioChunk make_chunk(std::string bytes, std::uint64_t seq) {
  AudioChunk c;
  c.bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  c.seq = seq;
  return c;
}

// A chunk is sent only once what follows it is known. For pieces A and B, the arrival of B sends A
// as seq 0, and the end of the body sends B as seq 1 with is_final set.
asio::awaitable<void> pump(net::HttpResponse response, rt::mpsc::Sender<ChunkItem> tx, std::string error_label) {
  std::uint64_t seq = 0;
  std::optional<AudioChunk> held;
  for (;;) {
    auto reading = response.next_chunk();
    auto piece = co_await std::move(reading);
    if (!piece) {
      ChunkItem failed = stt_fail(SttError::transport(error_label + piece.error().text));
      held.reset();
      co_await put(tx, std::move(failed));
      co_return;
    }
    if (!*piece) {
      // With nothing held, no piece had bytes, so seq is still 0 and an empty final chunk marks
      // the end.
      AudioChunk last = held ? std::move(*held) : make_chunk({}, seq);
      last.is_final = true;
      co_await put(tx, ChunkItem(std::move(last)));
      co_return;
    }
    // An empty piece takes no sequence number and does not release the held chunk.
    if ((*piece)->empty()) continue;
    if (held) {
      ChunkItem before(std::move(*held));
      held.reset();
      co_await put(tx, std::move(before));
    }
    held = make_chunk(std::move(**piece), seq++);
  }
}

}  // namespace

ChunkStreamHandle RestSynthesisStream::events() {
  std::optional<rt::mpsc::Receiver<ChunkItem>> rx;
  {
    std::lock_guard lk(m_);
    rx.swap(slot_);
  }
  return std::make_shared<QueueStream>(rx ? std::move(*rx) : ended_receiver());
}

asio::awaitable<SttResult<void>> RestSynthesisStream::close() {
  // Declared outside the locked block so the receiver is destroyed after the mutex is released. A
  // receiver already handed out by events is not affected.
  std::optional<rt::mpsc::Receiver<ChunkItem>> dropped;
  {
    std::lock_guard lk(m_);
    dropped.swap(slot_);
  }
  co_return SttResult<void>{};
}

asio::awaitable<std::unique_ptr<SynthesisStream>> start_stream(const Capabilities& caps, AudioFormat format,
                                                              net::HttpResponse response, std::string error_label) {
  auto [tx, rx] = rt::mpsc::bounded<ChunkItem>(kStreamQueue);
  const auto ex = co_await asio::this_coro::executor;
  auto task = pump(std::move(response), std::move(tx), std::move(error_label));
  (void)rt::spawn(ex, std::move(task));  // detached: it reads the body to its end
  // The stream keeps caps by reference, so the Capabilities object must outlive it.
  co_return std::make_unique<RestSynthesisStream>(caps, format, std::move(rx));
}

}  // namespace nuvro::tts::rest
