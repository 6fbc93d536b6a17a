#pragma once
// Reading a named audio file whole, within limits: a path with a NUL byte never reaches the
// operating system (it would name another file), and a file larger than the byte cap (a device
// such as /dev/zero, or simply a huge file) fails instead of exhausting memory.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/speech/error.hpp"

namespace nuvro::speech {

// Limits on the audio one call takes in; engines and the decoder hold a copy.
struct AudioLimits {
  static constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{2} << 30;        // 2 GiB
  static constexpr std::uint64_t kDefaultMaxDecodedSamples = std::uint64_t{1} << 30;  // 2^30
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
  std::uint64_t max_decoded_samples = kDefaultMaxDecodedSamples;
};

// The whole file. Io: the path, ": " and the operating system's text ("File too large" past
// `max_bytes`), or "path contains a NUL byte". Opening does not wait for a FIFO's writer.
SttResult<std::vector<std::uint8_t>> read_audio_file(std::string_view path, std::uint64_t max_bytes);

// Io unless `path`, links followed, names a regular file: the path, ": " and the OS text or
// "not a regular file".
SttResult<void> require_regular_file(std::string_view path);

}  // namespace nuvro::speech
