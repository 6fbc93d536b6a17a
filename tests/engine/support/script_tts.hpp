/*
 * Plays back synthesis results and realtime events that a test has written down as JSON. The
 * engine looks up a scripted failure first, then builds a stream or session from its script. A
 * synthesis stream fills its channel completely in the constructor, while a realtime session adds
 * to its channel as its operations are awaited. Both pass the receiver to an item stream on the
 * first events call. One shared counter follows the lifetimes of these objects, so a test can
 * check that the code using them lets go of them.
 */
#pragma once
// A synthesis engine for tests that plays a JSON script. Its streams and sessions hand their
// item stream out once, as remote engines do (later `events` calls give an ended stream), and
// it counts its live streams, sessions and item streams.
//
//   "fail":   {"synthesize"|"synthesize_stream"|"open_realtime": text}  the call fails (transport)
//   "chunks": [element...]  the stream's items, all queued at creation; a string is a chunk of
//             its UTF-8 bytes (the last one final), {"error": text} an error item
//   "events": {"open"|"push_text"|"push_audio"|"commit_input"|"interrupt": [element...]} queued
//             after each such call; an element is an event kind without fields ("done",
//             "barge_in", "user_speech_started", "user_speech_ended"), {"text": t} a final
//             outbound text, "echo" the pushed text (outbound) or "<n> bytes" (inbound
//             transcript), {"error": text} an error item, "end" the end of the stream
//   "errors": {op: text}    that session operation (close too) fails every time
//   "hold":   [op...]       that session operation waits until it is cancelled
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/base/json.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/time.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::test_support {

using LiveCount = std::shared_ptr<std::atomic<int>>;

// Ties one count to one object's lifetime. Copying is deleted because a copied member would
// subtract on destruction without having added. It shares ownership of the counter, so it may be
// destroyed after the engine.
class Live {
 public:
  explicit Live(LiveCount n) : n_(std::move(n)) { n_->fetch_add(1); }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { n_->fetch_sub(1); }

 private:
  LiveCount n_;
};

// Adds to the live count even when it is built with a null receiver, so a second events call on
// the same owner is still seen in the count while its stream exists.
template <class T>
class ScriptItemStream final : public tts::ItemStream<T> {
 public:
  using Rx = rt::mpsc::Receiver<speech::SttResult<T>>;
  ScriptItemStream(std::shared_ptr<Rx> rx, LiveCount live) : rx_(std::move(rx)), live_(std::move(live)) {}
  boost::asio::awaitable<std::optional<speech::SttResult<T>>> next() override {
    if (!rx_) co_return std::nullopt;
    co_return co_await rx_->recv();
  }
  std::optional<std::optional<speech::SttResult<T>>> try_next() override {
    // in_place fills the outer optional with an empty inner one, the same end marker that next
    // gives. Returning a plain nullopt would leave the outer optional empty, which is a different
    // answer.
    if (!rx_) return std::optional<std::optional<speech::SttResult<T>>>(std::in_place);
    return rt::mpsc::try_next(*rx_);
  }

 private:
  std::shared_ptr<Rx> rx_;  // null: handed out before
  Live live_;
};

// A value that is not a string becomes its JSON text, so the number 7 gives an error reading "7".
inline speech::SttError script_error(const Json& text) {
  return speech::SttError::transport(text.is_string() ? text.get<std::string>() : json_dump(text));
}

inline speech::SharedBytes script_bytes(const std::string& s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

// tx is local to the constructor, so the only sender is gone once the chunks are queued, and the
// reader meets the end after the last item without any close call.
class ScriptSynthesisStream final : public tts::SynthesisStream {
 public:
  ScriptSynthesisStream(const Json& chunks, LiveCount live) : live_(live), count_(std::move(live)) {
    auto [tx, rx] = rt::mpsc::unbounded<tts::ChunkItem>();
    // last is the index of the last string, not of the last element, so a trailing error does not
    // take the final mark. For ["a", {"error": "x"}, "b", {"error": "y"}] last is 2: "a" gets seq
    // 0, "b" gets seq 1 and is final, and the errors use no seq. Without strings last stays 0, but
    // nothing is marked, since element 0 is then an error.
    std::size_t last = 0, seq = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i].is_string()) last = i;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const Json& c = chunks[i];
      if (c.is_string()) {
        (void)tx.send(tts::AudioChunk{script_bytes(c.get<std::string>()), seq++, i == last, {}});
      } else {
        (void)tx.send(speech::stt_fail(script_error(c.value("error", Json("error")))));
      }
    }
    rx_ = std::make_shared<rt::mpsc::Receiver<tts::ChunkItem>>(std::move(rx));
  }
  const tts::Capabilities& capabilities() const override { return tts::mock_capabilities(); }
  tts::AudioFormat format() const override { return tts::AudioFormat{}; }
  tts::ChunkStreamHandle events() override {
    return std::make_shared<ScriptItemStream<tts::AudioChunk>>(std::exchange(rx_, nullptr), count_);
  }
  // Does nothing to the channel or the count: queued chunks stay readable, and the count falls
  // only on destruction.
  boost::asio::awaitable<speech::SttResult<void>> close() override { co_return speech::SttResult<void>{}; }

 private:
  // Must stay declared before count_. Members are initialized in declaration order, and the
  // constructor copies live into this one before moving it into count_; the other way round, Live
  // would get a null pointer and dereference it.
  Live live_;
  LiveCount count_;
  std::shared_ptr<rt::mpsc::Receiver<tts::ChunkItem>> rx_;
};

class ScriptRealtimeSession final : public tts::RealtimeSession {
 public:
  ScriptRealtimeSession(Json script, LiveCount live)
      : script_(std::move(script)), live_(live), count_(std::move(live)) {
    auto [tx, rx] = rt::mpsc::unbounded<tts::RealtimeItem>();
    tx_ = std::move(tx);
    rx_ = std::make_shared<rt::mpsc::Receiver<tts::RealtimeItem>>(std::move(rx));
    // Runs last because emit needs tx_ in place. These items wait in the channel until the caller
    // takes the event stream.
    emit("open", "", 0);
  }
  const tts::Capabilities& capabilities() const override { return tts::mock_capabilities(); }
  boost::asio::awaitable<speech::SttResult<void>> push_text(std::string text) override {
    return op("push_text", std::move(text), 0);
  }
  boost::asio::awaitable<speech::SttResult<void>> push_audio(speech::SharedBytes audio) override {
    // Only the size goes on, so the audio need not live until the operation is awaited. A null
    // chunk counts as 0 bytes.
    return op("push_audio", "", audio ? audio->size() : 0);
  }
  boost::asio::awaitable<speech::SttResult<void>> commit_input() override { return op("commit_input", "", 0); }
  boost::asio::awaitable<speech::SttResult<void>> interrupt() override { return op("interrupt", "", 0); }
  boost::asio::awaitable<speech::SttResult<void>> close() override {
    {
      // Runs when close is called, not when its result is awaited, so the event stream ends even
      // if the script holds or fails "close". The block releases the lock before op starts.
      std::lock_guard lk(m_);
      tx_ = {};
    }
    return op("close", "", 0);
  }
  tts::RealtimeEventStreamHandle events() override {
    return std::make_shared<ScriptItemStream<tts::RealtimeEvent>>(std::exchange(rx_, nullptr), count_);
  }

 private:
  // Takes its strings by value because the coroutine body runs only once awaited, when the
  // caller's arguments may be gone. The order is hold, then error, then events: a held operation
  // emits nothing while it waits, and a failed one emits nothing at all.
  boost::asio::awaitable<speech::SttResult<void>> op(std::string name, std::string text, std::size_t bytes) {
    const Json hold = script_.value("hold", Json::array());
    for (const Json& h : hold)
      if (h == name) co_await rt::sleep(std::chrono::hours(24));
    const Json errors = script_.value("errors", Json::object());
    if (errors.contains(name)) co_return speech::stt_fail(script_error(errors[name]));
    emit(name, text, bytes);
    co_return speech::SttResult<void>{};
  }

  void emit(const std::string& name, const std::string& text, std::size_t bytes) {
    using E = tts::RealtimeEvent;
    const Json events = script_.value("events", Json::object());
    if (!events.contains(name)) return;
    // Held over the whole list, so the items of one call stay together and close cannot replace
    // tx_ halfway through.
    std::lock_guard lk(m_);
    for (const Json& e : events[name]) {
      if (e == "end") {
        tx_ = {};
      } else if (e == "echo") {
        (void)tx_.send(name == "push_text" ? E{E::OutboundText{text, true}}
                                           : E{E::InboundTranscript{std::to_string(bytes) + " bytes", true}});
      } else if (e == "done") {
        (void)tx_.send(E{E::Done{}});
      } else if (e == "barge_in") {
        (void)tx_.send(E{E::BargeIn{}});
      } else if (e == "user_speech_started") {
        (void)tx_.send(E{E::UserSpeechStarted{}});
      } else if (e == "user_speech_ended") {
        (void)tx_.send(E{E::UserSpeechEnded{}});
      } else if (e.is_object() && e.contains("text")) {
        (void)tx_.send(E{E::OutboundText{e["text"].get<std::string>(), true}});
      } else {
        (void)tx_.send(speech::stt_fail(script_error(e.value("error", Json("error")))));
      }
    }
  }

  Json script_;
  // Must stay declared before count_, because the constructor copies live here and then moves it
  // there.
  Live live_;
  LiveCount count_;
  std::mutex m_;
  rt::mpsc::UnboundedSender<tts::RealtimeItem> tx_;
  std::shared_ptr<rt::mpsc::Receiver<tts::RealtimeItem>> rx_;
};

// Each call checks failure first, so a call scripted to fail creates no stream or session and
// leaves the live count alone.
class ScriptTts final : public tts::TextToSpeech {
 public:
  explicit ScriptTts(Json script) : script_(std::move(script)) {}
  const tts::Capabilities& capabilities() const override { return tts::mock_capabilities(); }
  tts::BackendKind backend_kind() const override { return tts::BackendKind::custom_named("script"); }
  tts::TransportKind transport_kind() const override { return tts::TransportKind::WebSocket; }
  boost::asio::awaitable<speech::SttResult<tts::AudioOutput>> synthesize(tts::SynthesisRequest) const override {
    if (auto f = failure("synthesize")) co_return speech::stt_fail(std::move(*f));
    tts::AudioOutput out;
    out.backend = backend_kind();
    co_return out;
  }
  boost::asio::awaitable<speech::SttResult<std::unique_ptr<tts::SynthesisStream>>> synthesize_stream(
      tts::SynthesisRequest) const override {
    if (auto f = failure("synthesize_stream")) co_return speech::stt_fail(std::move(*f));
    std::unique_ptr<tts::SynthesisStream> s =
        std::make_unique<ScriptSynthesisStream>(script_.value("chunks", Json::array()), live);
    co_return s;
  }
  boost::asio::awaitable<speech::SttResult<std::unique_ptr<tts::RealtimeSession>>> open_realtime(
      tts::RealtimeOptions o) const override {
    if (auto f = failure("open_realtime")) co_return speech::stt_fail(std::move(*f));
    {
      // Reached only when the opening is not scripted to fail, so a failed call keeps the earlier
      // options.
      std::lock_guard lk(m_);
      last_options = o;
    }
    // The session gets its own copy of the script, so it does not depend on the engine staying
    // alive.
    std::unique_ptr<tts::RealtimeSession> s = std::make_unique<ScriptRealtimeSession>(script_, live);
    co_return s;
  }

  // Returns a copy of the options from the latest successful open_realtime, or default ones before
  // the first.
  tts::RealtimeOptions options() const {
    std::lock_guard lk(m_);
    return last_options;
  }

  // One total for synthesis streams, sessions and item streams: a session whose events were taken
  // once counts 2, and the total is back to 0 when both are destroyed.
  LiveCount live = std::make_shared<std::atomic<int>>(0);

 private:
  std::optional<speech::SttError> failure(const char* op) const {
    const Json fail = script_.value("fail", Json::object());
    if (!fail.contains(op)) return std::nullopt;
    return script_error(fail[op]);
  }

  Json script_;
  // Mutable, like last_options, because open_realtime is const and still has to record its
  // options.
  mutable std::mutex m_;
  mutable tts::RealtimeOptions last_options;
};

}  // namespace nuvro::test_support
