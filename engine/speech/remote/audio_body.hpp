#pragma once
// What every batch engine's request shares: the audio file read for a body, and the error of
// an answer outside 2xx.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech::remote {

// Io with the system's text; Io "background task failed" when the read does not complete.
boost::asio::awaitable<SttResult<std::vector<std::uint8_t>>> read_file_off_loop(std::string path,
                                                                                std::uint64_t max_bytes);

// The bytes as a request body, copied in one go (an element-wise assign copies byte by byte).
inline std::string body_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A Retry-After value in milliseconds, only when it is visible ASCII: an optional "+", then
// whole seconds in decimal digits; anything else nullopt.
std::optional<std::uint64_t> strict_retry_after_ms(std::string_view header);

// The MIME type of audio in `format`: "audio/wav" for pcm and wav, "audio/basic" for mulaw.
std::string_view audio_mime_type(const AudioFormat& format);

// 401 and 403: Auth; 429: RateLimited (the given wait, else 1000 ms); else BackendRejected
// with the status and the body's text.
SttError status_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms, std::string body);

}  // namespace nuvro::speech::remote
