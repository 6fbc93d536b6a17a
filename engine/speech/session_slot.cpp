#include "engine/speech/session_slot.hpp"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>

#include "engine/rt/detail/wake.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

const std::string_view kSessionConsumed = "StreamingSession was consumed (e.g. by VoiceSession.open)";
const std::string_view kOpenedBeforeFork = "speech stream opened before fork";

std::string SlotError::text() const { return engine ? engine->display() : std::string(kSessionConsumed); }

namespace {

std::unexpected<SlotError> consumed_error() { return std::unexpected(SlotError{}); }

SlotResult<void> from_engine(SttResult<void> r) {
  if (!r) return std::unexpected(SlotError{std::move(r.error())});
  return {};
}

}  // namespace

SessionSlot::SessionSlot(std::unique_ptr<StreamingSession> session)
    : session_(std::move(session)),
      caps_(session_ ? session_->capabilities() : Capabilities{}),
      home_(session_ ? session_->home() : std::nullopt) {
  // Taken now, so that no read ever needs the control permit: a push waiting for the service to
  // take more audio may hold it until the events the service already sent have been read.
  if (session_) stream_ = session_->events();
  if (!session_) consumed_.store(true, std::memory_order_release);
}

SlotResult<Capabilities> SessionSlot::capabilities() const {
  if (consumed()) return consumed_error();
  return caps_;
}

asio::awaitable<SlotResult<void>> SessionSlot::push_audio(SharedBytes chunk) {
  auto guard = co_await control_.lock();
  if (!session_) co_return consumed_error();
  auto op = session_->push_audio(std::move(chunk));
  co_return from_engine(co_await std::move(op));
}

std::optional<SlotResult<void>> SessionSlot::try_push_audio(const SharedBytes& chunk) {
  auto guard = control_.try_lock();
  if (!guard) return std::nullopt;
  if (!session_) return consumed_error();
  auto r = session_->try_push_audio(chunk);
  if (!r) return std::nullopt;
  return from_engine(std::move(*r));
}

asio::awaitable<SlotResult<void>> SessionSlot::finish() {
  auto guard = co_await control_.lock();
  if (!session_) co_return consumed_error();
  auto op = session_->finish();
  co_return from_engine(co_await std::move(op));
}

asio::awaitable<SlotResult<void>> SessionSlot::close() {
  auto guard = co_await control_.lock();
  if (!session_) co_return SlotResult<void>{};
  auto op = session_->close();
  co_return from_engine(co_await std::move(op));
}

EventStreamHandle SessionSlot::taken_stream() const {
  std::lock_guard lock(stream_m_);
  return stream_;
}

asio::awaitable<SessionSlot::NextEvent> SessionSlot::read_in_turn() {
  if (auto r = std::exchange(*returned_, std::nullopt)) co_return std::move(*r);
  if (consumed()) co_return consumed_error();
  EventStreamHandle s = taken_stream();
  if (!s) co_return consumed_error();
  auto op = s->next();
  std::optional<StreamItem> item = co_await std::move(op);
  if (!item) co_return std::optional<StreamEvent>{};
  if (!*item) co_return std::unexpected(SlotError{std::move(item->error())});
  co_return std::optional<StreamEvent>(std::move(**item));
}

asio::awaitable<SessionSlot::Held> SessionSlot::next_event_held() {
  std::shared_ptr<const SessionSlot> self = shared_from_this();
  ReadTurn turn(std::move(self), co_await reader_.lock());
  auto op = read_in_turn();
  NextEvent r = co_await std::move(op);
  co_return Held{returned_, std::move(turn), std::move(r)};
}

// The turn never leaves this frame, which the caller keeps the slot for, as for any member call.
asio::awaitable<SessionSlot::NextEvent> SessionSlot::next_event() {
  auto guard = co_await reader_.lock();
  auto op = read_in_turn();
  co_return co_await std::move(op);
}

std::optional<SlotResult<std::optional<StreamEvent>>> SessionSlot::try_next_event() {
  auto guard = reader_.try_lock();
  if (!guard) return std::nullopt;
  return poll_in_turn();
}

asio::any_io_executor SessionSlot::calls_executor(const asio::any_io_executor& base) {
  if (home_) return *home_;
  std::lock_guard lock(serial_m_);
  if (!serial_) serial_ = asio::make_strand(base);
  return *serial_;
}

std::optional<SessionSlot::ReadTurn> SessionSlot::try_take_turn() {
  auto g = reader_.try_lock();
  if (!g) return std::nullopt;
  return ReadTurn(shared_from_this(), std::move(*g));
}

namespace {

// A waiting reader is woken once the stream stops filling: while its session still has messages
// in hand (the stream grew since the last look) the wake steps aside for them, so one wake hands
// over a run of events instead of one each. At most kSettleSteps looks, or a run of kSettleRun.
constexpr int kSettleSteps = 32;
constexpr std::size_t kSettleRun = 16;

// `seen`: what the previous look found (none before the first).
void settle_then(asio::any_io_executor ex, EventStreamHandle s, std::function<void()> wake,
                 std::optional<std::size_t> seen, int left) {
  const std::size_t now = s->queued();
  if (left <= 0 || now >= kSettleRun || (seen && now <= *seen)) return wake();
  asio::defer(ex, [ex, s = std::move(s), wake = std::move(wake), now, left]() mutable {
    settle_then(std::move(ex), std::move(s), std::move(wake), now, left - 1);
  });
}

}  // namespace

std::optional<bool> SessionSlot::arm_event(const ReadTurn&, std::function<void()> wake) {
  if (!home_) return std::nullopt;
  if (*returned_ || consumed()) return true;
  EventStreamHandle s = taken_stream();
  if (!s) return true;
  auto w = std::make_shared<rt::detail::Wakeup>();
  w->set(asio::bind_executor(*home_, [ex = *home_, s, wake = std::move(wake)](rt::error_code, std::size_t) mutable {
    settle_then(std::move(ex), std::move(s), std::move(wake), std::nullopt, kSettleSteps);
  }));
  std::optional<bool> armed = s->arm_ready(w);
  if (armed && !*armed) {
    std::lock_guard lock(stream_m_);
    armed_ = w;
  }
  // Emptied meanwhile: take() may have looked for a waker before this one was kept.
  if (consumed()) {
    w->fire({}, 0);
    return false;
  }
  return armed;
}

std::optional<SlotResult<std::optional<StreamEvent>>> SessionSlot::poll_event(const ReadTurn&) {
  return poll_in_turn();
}

std::optional<SlotResult<std::optional<StreamEvent>>> SessionSlot::poll_in_turn() {
  if (auto r = std::exchange(*returned_, std::nullopt)) return std::move(*r);
  if (consumed()) return consumed_error();
  EventStreamHandle s = taken_stream();
  if (!s) return consumed_error();
  EventStream::Polled p = s->try_next();
  if (p.state == EventStream::Polled::State::Pending) return std::nullopt;
  if (p.state == EventStream::Polled::State::Ended) return SlotResult<std::optional<StreamEvent>>{};
  if (!*p.item) return std::unexpected(SlotError{std::move(p.item->error())});
  return SlotResult<std::optional<StreamEvent>>(std::move(**p.item));
}

asio::awaitable<std::optional<SessionSlot::Taken>> SessionSlot::take() {
  auto guard = co_await control_.lock();
  if (!session_) co_return std::nullopt;
  consumed_.store(true, std::memory_order_release);
  EventStreamHandle stream;
  std::shared_ptr<rt::detail::Wakeup> armed;
  {
    std::lock_guard lock(stream_m_);
    stream = std::move(stream_);
    armed = armed_.lock();
  }
  // A reader waiting without a task looks again and finds the slot empty.
  if (armed) armed->fire({}, 0);
  co_return Taken{std::move(session_), std::move(stream)};
}

}  // namespace nuvro::speech
