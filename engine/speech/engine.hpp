#pragma once
// The two interfaces every recognition engine implements: the engine (`SpeechToText`, shared,
// called from any thread at once) and its live session (`StreamingSession`, one holder at a time).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::rt::detail {
class Wakeup;
}

namespace nuvro::speech {

using StreamItem = SttResult<StreamEvent>;

// A session's event stream, an object of its own: it may be read while the session's holder
// pushes, finishes or closes. One reader at a time gets each item; concurrent readers queue.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next item, or nullopt once the session has nothing more to deliver. Cancellable:
  // a cancelled wait takes nothing.
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;

  // What the stream holds right now, without waiting: an item, its end, or Pending (nothing
  // yet, or a stream that cannot tell without waiting; such a stream is read by `next` alone).
  struct Polled {
    enum class State : std::uint8_t { Pending, Item, Ended };
    State state = State::Pending;
    std::optional<StreamItem> item;
  };
  virtual Polled try_next() { return {}; }

  // Registers `w` to fire (index 0) once try_next may give an item or the end, for a reader that
  // waits without a task of its own: true when it may already (nothing registered), false when
  // registered; nullopt when this stream cannot say (it is read by `next`). A later
  // registration, or `next` waiting, takes the place of an earlier one.
  virtual std::optional<bool> arm_ready(const std::shared_ptr<rt::detail::Wakeup>&) { return std::nullopt; }
  // How many items the stream holds now (an estimate while its session runs).
  virtual std::size_t queued() const { return 0; }
};

using EventStreamHandle = std::shared_ptr<EventStream>;

class StreamingSession {
 public:
  virtual ~StreamingSession() = default;
  virtual const Capabilities& capabilities() const = 0;
  virtual boost::asio::awaitable<SttResult<void>> push_audio(SharedBytes chunk) = 0;
  // Queues a chunk without waiting when that is possible now: its outcome, or nullopt when the
  // chunk would have to wait (or the session cannot tell), and then push_audio is the way.
  virtual std::optional<SttResult<void>> try_push_audio(const SharedBytes&) { return std::nullopt; }
  virtual boost::asio::awaitable<SttResult<void>> finish() = 0;
  virtual boost::asio::awaitable<SttResult<void>> close() = 0;
  // A stream over the session's events. Sessions differ in whether a later call continues
  // where an earlier stream stopped (the mock) or ends at once (sessions that hand their
  // receiver out once); a caller takes the stream once and reads it to its end.
  virtual EventStreamHandle events() = 0;
  // Where the session's own work runs, when all of it runs in one place: a wait on the session
  // started there resumes without a hand-over between threads.
  virtual std::optional<boost::asio::any_io_executor> home() const { return std::nullopt; }
};

class SpeechToText {
 public:
  virtual ~SpeechToText() = default;
  // The same unchanging record on every call.
  virtual const Capabilities& capabilities() const = 0;
  virtual BackendKind backend_kind() const = 0;
  virtual TransportKind transport_kind() const = 0;
  virtual boost::asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const = 0;
  virtual boost::asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options) const = 0;
};

using SpeechToTextHandle = std::shared_ptr<const SpeechToText>;

}  // namespace nuvro::speech
