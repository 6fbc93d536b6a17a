/*
 * Gives the batch engines their shared steps around a request: reading the audio file on a
 * blocking task so the event loop stays free, checking a Retry-After value, naming the audio's
 * MIME type, and mapping a failed status to an error.
 */
#include "engine/speech/remote/audio_body.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/rt/task.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/speech/remote/http.hpp"

namespace nuvro::speech::remote {

boost::asio::awaitable<SttResult<std::vector<std::uint8_t>>> read_file_off_loop(std::string path,
                                                                                std::uint64_t max_bytes) {
  SttResult<std::vector<std::uint8_t>> out = stt_fail(SttError::io("background task failed"));
  try {
    auto job = rt::spawn_blocking([path = std::move(path), max_bytes] { return read_audio_file(path, max_bytes); });
    out = co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on to the awaiting coroutine; turned into an Io error, it would
    // look like a failed read.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    out = stt_fail(SttError::io("background task failed"));
  } catch (const std::exception&) {
    out = stt_fail(SttError::io("background task failed"));
  }
  co_return out;
}

std::optional<std::uint64_t> strict_retry_after_ms(std::string_view header) {
  // Spaces and control characters are refused, and so are bytes from 0x80 up: where char is signed
  // they are negative and fail the lower bound, otherwise the upper.
  for (const char c : header)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  // One plus is dropped: "+5" goes on as "5", while "+" and "++5" give nullopt.
  if (!header.empty() && header.front() == '+') header.remove_prefix(1);
  if (header.empty() || header.front() == '+') return std::nullopt;
  return retry_after_ms(header);
}

std::string_view audio_mime_type(const AudioFormat& format) {
  using K = AudioFormat::Kind;
  switch (format.kind) {
    case K::Pcm:
    case K::Wav: return "audio/wav";
    case K::Mp3: return "audio/mpeg";
    case K::Flac: return "audio/flac";
    case K::Ogg: return "audio/ogg";
    case K::Opus: return "audio/opus";
    case K::Webm: return "audio/webm";
    case K::Mp4: return "audio/mp4";
    case K::Aac: return "audio/aac";
    case K::Mulaw: return "audio/basic";
  }
  return "audio/wav";
}

SttError status_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms, std::string body) {
  if (status == 401 || status == 403) return SttError::auth();
  if (status == 429) return SttError::rate_limited(retry_after_ms.value_or(1000));
  return SttError::backend_rejected(status, std::move(body));
}

}  // namespace nuvro::speech::remote
