/*
 * Builds the user-facing text of an error from its kind and whichever payload that kind carries:
 * the text, the number or the JSON error.
 */
#include "engine/speech/error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace nuvro::speech {

SttError SttError::io_errno(int err) { return io(std::generic_category().message(err)); }

std::string SttError::display() const {
  switch (kind_) {
    case Kind::AudioDecode: return "audio decode failed: " + text_;
    case Kind::UnsupportedFormat: return "unsupported audio format: " + text_;
    // The status comes from the shared number field, so backend_rejected(503, "busy") reads
    // "backend rejected request (503): busy". RateLimited uses the same field for its delay.
    case Kind::BackendRejected: return fmt::format("backend rejected request ({}): {}", status(), text_);
    case Kind::Transport: return "transport error: " + text_;
    case Kind::Auth: return "authentication failed";
    case Kind::RateLimited: return fmt::format("rate limited; retry after {} ms", number_);
    case Kind::Unsupported: return "capability not supported by backend: " + text_;
    case Kind::ModelLoad: return "model load failed: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::Serialization: return "serialization: " + json_.text();
    case Kind::Internal: return "internal: " + text_;
  }
  return text_;
}

}  // namespace nuvro::speech
