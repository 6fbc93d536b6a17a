#pragma once
// Best-effort reading of a JSON answer while it streams in.
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::prompt {

// The value readable from a partial JSON text: the whole text, else the prefix up to the last
// complete top-level container, else the text with the open braces and then the open brackets
// closed. Open strings are not closed, so a cut string gives nothing rather than a wrong value.
std::optional<Json> parse_partial_json(std::string_view text);

// One stream: collects chunks and reads the text so far after each. Not thread-safe: one
// caller per stream.
class StreamingPartialJsonParser {
 public:
  bool finished() const { return !buffer_.has_value(); }
  // Appends `chunk` and reads the whole buffer again; nothing when no value is readable yet.
  // Once finished it appends nothing and yields nothing.
  std::optional<Json> feed(std::string_view chunk);
  // Takes the buffer, finishing the stream whatever the outcome, and reads it.
  Result<Json> finish();

 private:
  std::optional<std::string> buffer_ = std::string();
};

}  // namespace nuvro::prompt
