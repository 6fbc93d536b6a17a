#pragma once
// The three interfaces every synthesis engine implements: the engine (`TextToSpeech`, shared,
// called from any thread at once), its chunk stream (`SynthesisStream`) and its realtime
// session (`RealtimeSession`), each of the last two with one holder.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/speech/error.hpp"
#include "engine/tts/records.hpp"

namespace nuvro::tts {

using speech::SttError;
using speech::SttResult;

// A stream of items handed out by `events`, an object of its own that may outlive its
// producer: it may be read while the holder pushes or closes. One reader at a time gets each
// item; concurrent readers queue.
template <class T>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next item, or nullopt once there is nothing more to deliver.
  virtual boost::asio::awaitable<std::optional<SttResult<T>>> next() = 0;
  // What next would give without waiting (an empty inner optional at the end); nullopt when
  // that is not known yet, or this stream cannot tell.
  virtual std::optional<std::optional<SttResult<T>>> try_next() { return std::nullopt; }
};

using ChunkItem = SttResult<AudioChunk>;
using ChunkStream = ItemStream<AudioChunk>;
using ChunkStreamHandle = std::shared_ptr<ChunkStream>;
using RealtimeItem = SttResult<RealtimeEvent>;
using RealtimeEventStream = ItemStream<RealtimeEvent>;
using RealtimeEventStreamHandle = std::shared_ptr<RealtimeEventStream>;

class SynthesisStream {
 public:
  virtual ~SynthesisStream() = default;
  virtual const Capabilities& capabilities() const = 0;
  // The format of every chunk's bytes.
  virtual AudioFormat format() const = 0;
  // Engines differ: the mock lends a stream over its own queue on every call; streams that
  // hand their queue out once give an ended stream on later calls.
  virtual ChunkStreamHandle events() = 0;
  // Drops the chunks the object still holds; closing twice succeeds.
  virtual boost::asio::awaitable<SttResult<void>> close() = 0;
};

class RealtimeSession {
 public:
  virtual ~RealtimeSession() = default;
  virtual const Capabilities& capabilities() const = 0;
  virtual boost::asio::awaitable<SttResult<void>> push_text(std::string text) = 0;
  virtual boost::asio::awaitable<SttResult<void>> push_audio(SharedBytes audio) = 0;
  virtual boost::asio::awaitable<SttResult<void>> commit_input() = 0;
  virtual boost::asio::awaitable<SttResult<void>> interrupt() = 0;
  // Ends the session; calling it again succeeds and does nothing.
  virtual boost::asio::awaitable<SttResult<void>> close() = 0;
  virtual RealtimeEventStreamHandle events() = 0;
};

class TextToSpeech {
 public:
  virtual ~TextToSpeech() = default;
  // The same unchanging record on every call.
  virtual const Capabilities& capabilities() const = 0;
  virtual BackendKind backend_kind() const = 0;
  virtual TransportKind transport_kind() const = 0;
  virtual boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const = 0;
  virtual boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const = 0;
  virtual boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const = 0;
};

using TextToSpeechHandle = std::shared_ptr<const TextToSpeech>;

}  // namespace nuvro::tts
