#pragma once
// What the REST synthesis engines share: reading an error status into a speech error, the
// `speed`-style numbers of their JSON bodies, and the chunk stream fed by a pump task that
// reads a streamed response body.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/base/json.hpp"
#include "engine/net/api_key.hpp"
#include "engine/net/http_client.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts::rest {

inline constexpr std::size_t kStreamQueue = 64;
inline constexpr std::uint64_t kDefaultRetryAfterMs = 1000;

// 401/403 Auth, 429 RateLimited (the delay given), anything else BackendRejected(status, body).
SttError classify_status(std::uint16_t status, std::uint64_t retry_ms, std::string body);

// Classifies a response outside 2xx: its `retry-after` when `read_retry_after` (1000 ms when it
// is missing or not a number of seconds), and its body as text (empty when unreadable).
boost::asio::awaitable<SttError> classify_response(net::HttpResponse response, bool read_retry_after);

// A 32-bit float in its own shortest digits (1.25, 0.3, 2.0); not finite: null.
JsonOrdered f32_number(float value);

// "Bearer " and the key read now; the resolver's buffer is wiped when this returns.
SttResult<std::string> bearer_header(const net::ApiKey& key);

// The chunk stream the pump fills: `events` hands the queue out once, `close` drops it.
class RestSynthesisStream final : public SynthesisStream {
 public:
  RestSynthesisStream(const Capabilities& caps, AudioFormat format, rt::mpsc::Receiver<ChunkItem> rx)
      : caps_(caps), format_(format), slot_(std::move(rx)) {}

  const Capabilities& capabilities() const override { return caps_; }
  AudioFormat format() const override { return format_; }
  // Later calls get a stream that ends at once.
  ChunkStreamHandle events() override;
  boost::asio::awaitable<SttResult<void>> close() override;

 private:
  const Capabilities& caps_;
  AudioFormat format_;
  std::mutex m_;
  std::optional<rt::mpsc::Receiver<ChunkItem>> slot_;
};

// Starts the pump on the calling coroutine's executor and returns the stream over its queue.
// Each body piece becomes one chunk, held back until the next shows whether it is the last; a
// body failure drops the held chunk and ends the stream with Transport `error_label` + text.
boost::asio::awaitable<std::unique_ptr<SynthesisStream>> start_stream(const Capabilities& caps, AudioFormat format,
                                                                     net::HttpResponse response,
                                                                     std::string error_label);

}  // namespace nuvro::tts::rest
