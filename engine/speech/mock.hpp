#pragma once
// The network-free engine: deterministic transcripts from the input's size or length only, and
// streaming sessions that answer each push with a partial and `finish` with one final.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/rt/mpsc.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech {

// The capability record of the mock engine and of its sessions.
const Capabilities& mock_capabilities();

class MockSpeechToText final : public SpeechToText {
 public:
  explicit MockSpeechToText(std::optional<std::string> text = std::nullopt,
                            std::optional<std::string> language = std::nullopt, AudioLimits limits = {})
      : text_(std::move(text)), language_(std::move(language)), limits_(limits) {}

  const std::optional<std::string>& text() const { return text_; }
  const std::optional<std::string>& language() const { return language_; }

  const Capabilities& capabilities() const override { return mock_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind::custom_named("mock"); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  // A File is read on the blocking pool (Io on failure); its content is never looked at.
  boost::asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options) const override;

 private:
  std::optional<std::string> text_;
  std::optional<std::string> language_;
  AudioLimits limits_;
};

class MockStreamingSession final : public StreamingSession {
 public:
  explicit MockStreamingSession(std::string text);

  const Capabilities& capabilities() const override { return mock_capabilities(); }
  // Counts the bytes and queues "(partial <total>)".
  boost::asio::awaitable<SttResult<void>> push_audio(SharedBytes chunk) override;
  // The first call queues the final (confidence 1.0); later calls do nothing.
  boost::asio::awaitable<SttResult<void>> finish() override;
  // Swaps in a sender whose queue is gone: the stream ends after what is queued, and later
  // events are dropped.
  boost::asio::awaitable<SttResult<void>> close() override;
  // Every call gives a stream over the same queue, continuing where the last one stopped.
  EventStreamHandle events() override;

  std::uint64_t total() const;
  bool finished() const;

  struct Queue {
    rt::AsyncMutex reader;  // one reader at a time, first come first served
    rt::mpsc::Receiver<StreamItem> rx;
  };

 private:
  void send(StreamItem item);

  std::string text_;
  std::shared_ptr<Queue> queue_;
  mutable std::mutex m_;  // guards the fields below against a holder on another thread
  rt::mpsc::UnboundedSender<StreamItem> tx_;
  std::uint64_t total_ = 0;
  bool finished_ = false;
};

}  // namespace nuvro::speech
