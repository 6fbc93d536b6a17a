// The session actor: one task per run that owns the audio source and the session. It pushes
// each chunk, forwards what the session has said by then without waiting for more, and after
// the audio ends reads what `finish` brings before it closes the session.
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "engine/rt/time.hpp"
#include "engine/speech/harness.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

namespace {

using Polled = EventStream::Polled;

SttError as_stt_error(SttHarnessError e) {
  if (e.kind() == SttHarnessError::Kind::Stt && e.engine()) return *e.engine();
  return SttError::internal(e.display()).with_cause(e.cause());
}

enum class Read : std::uint8_t { More, End, Stop };

// Forwards one item; Stop once the loop has gone.
Read forward_one(rt::mpsc::UnboundedSender<ForwardedItem>& forward, StreamItem item) {
  return forward.send(std::move(item)) ? Read::More : Read::Stop;
}

// Everything the stream holds already, in order.
Read drain_ready(EventStream& stream, rt::mpsc::UnboundedSender<ForwardedItem>& forward) {
  for (;;) {
    Polled p = stream.try_next();
    if (p.state == Polled::State::Pending) return Read::More;
    if (p.state == Polled::State::Ended) return Read::End;
    if (forward_one(forward, std::move(*p.item)) == Read::Stop) return Read::Stop;
  }
}

asio::awaitable<std::optional<StreamItem>> next_of(EventStreamHandle stream) {
  auto op = stream->next();
  co_return co_await std::move(op);
}

// After `finish`, for a session whose stream ends only at close: until `idle` passes quietly.
asio::awaitable<void> read_until_quiet(EventStreamHandle stream, rt::mpsc::UnboundedSender<ForwardedItem>& forward,
                                       std::chrono::milliseconds idle) {
  for (;;) {
    auto wait = rt::timeout(idle, next_of(stream));
    auto got = co_await std::move(wait);
    if (!got || !*got) co_return;
    if (forward_one(forward, std::move(**got)) == Read::Stop) co_return;
  }
}

// After `finish`, for a session whose stream ends by itself: to its end, within `bound`. A
// stream still open then is a failure: its last final may never have come.
asio::awaitable<void> read_to_end(EventStreamHandle stream, rt::mpsc::UnboundedSender<ForwardedItem>& forward,
                                  std::uint32_t bound_ms) {
  const auto deadline = rt::Clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    const auto left = deadline - rt::Clock::now();
    std::expected<std::optional<StreamItem>, rt::Elapsed> got = std::unexpected(rt::Elapsed{});
    if (left > rt::Duration::zero()) {
      auto wait = rt::timeout(left, next_of(stream));
      got = co_await std::move(wait);
    }
    if (!got) {
      (void)forward.send(stt_fail(SttError::transport("stt harness: no end of stream within " +
                                                      std::to_string(bound_ms) + " ms after finish")));
      co_return;
    }
    if (!*got) co_return;
    if (forward_one(forward, std::move(**got)) == Read::Stop) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_session_actor(std::unique_ptr<AudioSource> source, std::unique_ptr<StreamingSession> session,
                                        rt::mpsc::UnboundedSender<ForwardedItem> forward,
                                        std::optional<rt::mpsc::UnboundedSender<CapturedBlock>> capture,
                                        std::shared_ptr<std::atomic<bool>> stop, SessionActorConfig config) {
  // One stream for the whole run: sessions that hand theirs out once give it only here.
  EventStreamHandle stream = session->events();
  bool finish = false;
  bool stream_ended = false;
  for (;;) {
    if (stop->load(std::memory_order_acquire)) break;
    auto next = source->next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      (void)forward.send(stt_fail(as_stt_error(std::move(chunk.error()))));
      break;
    }
    if (!*chunk) {
      finish = true;
      break;
    }
    PcmChunk c = std::move(**chunk);
    auto push = session->push_audio(c.pcm);
    auto pushed = co_await std::move(push);
    if (!pushed) {
      (void)forward.send(stt_fail(std::move(pushed.error())));
      break;
    }
    if (capture) (void)capture->send(CapturedBlock{std::move(c.samples), c.sample_rate, c.channels});
    if (!stream_ended) {
      const Read r = drain_ready(*stream, forward);
      if (r == Read::Stop) break;
      stream_ended = r == Read::End;
    }
  }
  if (finish) {
    auto fin = session->finish();
    (void)co_await std::move(fin);
    if (!stream_ended) {
      if (config.stream_ends_at_close) {
        auto read = read_until_quiet(stream, forward, std::chrono::milliseconds(config.idle_ms));
        co_await std::move(read);
      } else {
        auto read = read_to_end(stream, forward, config.finish_timeout_ms);
        co_await std::move(read);
      }
    }
  }
  auto closing = session->close();
  (void)co_await std::move(closing);
}

}  // namespace nuvro::speech
