/*
 * Stands in for a speech-to-text engine so that a test can check what was passed to it. A one-shot
 * call turns its arguments into JSON and returns that as the transcript text. A streaming session
 * is built around one channel: the session keeps the sender, and the stream object it hands out
 * takes the receiver. Pushes and finish only add items to that channel, so a test may push first
 * and read later. The engine and its sessions share one counter of close calls, which stays
 * readable after a session is gone.
 */
#pragma once
// A speech engine for tests that shows what reached it: `transcribe` answers with the options
// and input summary as JSON text; its sessions hand their event stream out once (as remote
// sessions do), open with a Metadata event holding the stream options, answer each push with
// "chunk <bytes>", `finish` with the final "done", and end the stream at the first `close`.
// A pushed chunk "fail" fails the push; "error" queues an error item; "turn" a speaker turn of
// speaker 3 at 70 ms; "end" the end of an utterance at 9 ms.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/json.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/speech/engine.hpp"
#include "engine/speech/mock.hpp"

namespace nuvro::test_support {

// Holds the receiver itself and no pointer to the session, so it may outlive the session that made
// it.
class ProbeStream final : public speech::EventStream {
 public:
  explicit ProbeStream(std::shared_ptr<rt::mpsc::Receiver<speech::StreamItem>> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<speech::StreamItem>> next() override {
    if (!rx_) co_return std::nullopt;  // a later call to events(): nothing
    co_return co_await rx_->recv();
  }

 private:
  std::shared_ptr<rt::mpsc::Receiver<speech::StreamItem>> rx_;
};

class ProbeSession final : public speech::StreamingSession {
 public:
  ProbeSession(const speech::StreamOptions& o, std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {
    auto [tx, rx] = rt::mpsc::unbounded<speech::StreamItem>();
    tx_ = std::move(tx);
    rx_ = std::make_shared<rt::mpsc::Receiver<speech::StreamItem>>(std::move(rx));
    // Queued in the constructor, before any caller can push, so Metadata is the first item read.
    // Options left unset are written as null rather than left out.
    Json m = Json::object();
    m["format"] = o.format ? Json(std::string(o.format->name())) : Json(nullptr);
    m["language"] = o.language ? Json(*o.language) : Json(nullptr);
    m["diarize"] = o.diarize;
    m["model"] = o.model ? Json(*o.model) : Json(nullptr);
    m["extra"] = o.extra ? *o.extra : Json(nullptr);
    (void)tx_.send(speech::StreamEvent{speech::StreamEvent::Metadata{std::move(m)}});
  }
  const speech::Capabilities& capabilities() const override { return speech::mock_capabilities(); }
  boost::asio::awaitable<speech::SttResult<void>> push_audio(speech::SharedBytes chunk) override {
    const std::string text(chunk->begin(), chunk->end());
    // Compared with the whole chunk and answered before the lock is taken: a failed push queues
    // nothing.
    if (text == "fail") co_return speech::stt_fail(speech::SttError::transport("probe push failed"));
    // Keeps close from replacing tx_ during a send. The send results are dropped, so from here on
    // the push reports success. The five-byte chunk "hello" gives the partial text "chunk 5".
    std::lock_guard lk(m_);
    if (text == "error") {
      (void)tx_.send(speech::stt_fail(speech::SttError::backend_rejected(500, "probe event failed")));
    } else if (text == "turn") {
      (void)tx_.send(speech::StreamEvent{speech::StreamEvent::SpeakerTurn{speech::Speaker{3, "Ann"}, 70}});
    } else if (text == "end") {
      (void)tx_.send(speech::StreamEvent{speech::StreamEvent::UtteranceEnd{9}});
    } else {
      (void)tx_.send(speech::StreamEvent{speech::StreamEvent::Partial{"chunk " + std::to_string(chunk->size()), 0, 0, {}}});
    }
    co_return speech::SttResult<void>{};
  }
  // Leaves the sender in place, so a reader that has taken the final segment goes on waiting until
  // close is called.
  boost::asio::awaitable<speech::SttResult<void>> finish() override {
    speech::Segment s;
    s.text = "done";
    std::lock_guard lk(m_);
    (void)tx_.send(speech::StreamEvent{speech::StreamEvent::Final{std::move(s)}});
    co_return speech::SttResult<void>{};
  }
  boost::asio::awaitable<speech::SttResult<void>> close() override {
    // Counted on each call, so closing one session twice adds 2.
    closes_->fetch_add(1);
    std::lock_guard lk(m_);
    // This was the session's only sender; dropping it is what ends the stream for the reader.
    tx_ = {};
    co_return speech::SttResult<void>{};
  }
  speech::EventStreamHandle events() override {
    // The exchange leaves rx_ null, so a second call builds a stream whose next ends at once, and
    // two readers never share the channel.
    return std::make_shared<ProbeStream>(std::exchange(rx_, nullptr));
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
  std::mutex m_;
  rt::mpsc::UnboundedSender<speech::StreamItem> tx_;
  std::shared_ptr<rt::mpsc::Receiver<speech::StreamItem>> rx_;
};

class ProbeSpeechToText final : public speech::SpeechToText {
 public:
  const speech::Capabilities& capabilities() const override { return speech::mock_capabilities(); }
  speech::BackendKind backend_kind() const override { return speech::BackendKind::custom_named("probe"); }
  speech::TransportKind transport_kind() const override { return speech::TransportKind::WebSocket; }
  boost::asio::awaitable<speech::SttResult<speech::Transcript>> transcribe(speech::AudioInput in,
                                                                           speech::TranscribeOptions o) const override {
    Json j = Json::object();
    if (auto* b = std::get_if<speech::AudioInput::Bytes>(&in.value)) {
      j["input"] = {{"bytes", b->data->size()}, {"format", std::string(b->format.name())}};
    } else if (auto* p = std::get_if<speech::AudioInput::Pcm>(&in.value)) {
      j["input"] = {{"samples", p->samples}, {"rate", p->sample_rate}, {"channels", p->channels}};
    } else {
      // Taken for File input; std::get throws if the variant holds anything else.
      j["input"] = {{"path", std::get<speech::AudioInput::File>(in.value).path}};
    }
    j["language"] = o.language ? Json(*o.language) : Json(nullptr);
    j["model"] = o.model ? Json(*o.model) : Json(nullptr);
    j["diarize"] = o.diarize;
    j["punctuation"] = o.punctuation;
    j["profanity_filter"] = o.profanity_filter;
    j["keywords"] = o.keywords;
    j["initial_prompt"] = o.initial_prompt ? Json(*o.initial_prompt) : Json(nullptr);
    j["extra"] = o.extra ? *o.extra : Json(nullptr);
    speech::Transcript t;
    t.text = json_dump(j);
    t.backend = backend_kind();
    co_return t;
  }
  boost::asio::awaitable<speech::SttResult<std::unique_ptr<speech::StreamingSession>>> open_stream(
      speech::StreamOptions o) const override {
    // The session's constructor copies what it needs from o and keeps no reference to it, so the
    // session does not depend on this coroutine's parameter.
    std::unique_ptr<speech::StreamingSession> s = std::make_unique<ProbeSession>(o, closes);
    co_return s;
  }

  // Sums the close calls of the sessions this engine opened. A session destroyed without close
  // adds nothing.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

}  // namespace nuvro::test_support
