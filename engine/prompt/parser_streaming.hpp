#pragma once
// Best-effort reading of a JSON answer while it streams in.
#include <cstddef>
#include <cstdint>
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

namespace detail {

// What the reads above need to know of a text, gathered byte by byte so that a stream reads
// each byte once. Two counts: the strict one (escapes skip the next byte) tells which reads
// must fail; the loose one (a quote after a backslash never closes a string) finds the last
// complete top-level container and how many closers to append.
struct PartialJsonScan {
  std::string stack;  // strict: '{' and '[' in order of opening
  bool in_string = false;
  bool escaped = false;
  bool broken = false;  // strict: a closer that does not match; no later byte counts
  bool loose_in_string = false;
  char prev = '\0';
  std::int64_t brackets = 0, braces = 0;
  std::size_t last_end = 0;  // offset just past the last complete top-level container; 0: none
  std::size_t scanned = 0;   // bytes of the text read so far

  // Reads the bytes of `text` past `scanned` (`text` only grows between calls).
  void scan(std::string_view text);
  bool complete() const { return !broken && !in_string && stack.empty(); }
  // Whether `braces` "}" and then `brackets` "]" close exactly what is open.
  bool closed_by(std::size_t braces, std::size_t brackets) const;
};

}  // namespace detail

// One stream: collects chunks and reads the text so far after each, as parse_partial_json would,
// in time proportional to the new bytes (beyond building the value it gives). Not thread-safe:
// one caller per stream.
class StreamingPartialJsonParser {
 public:
  bool finished() const { return !buffer_.has_value(); }
  // Appends `chunk` and reads the buffer so far; nothing when no value is readable yet.
  // Once finished it appends nothing and yields nothing.
  std::optional<Json> feed(std::string_view chunk);
  // Takes the buffer, finishing the stream whatever the outcome, and reads it.
  Result<Json> finish();

 private:
  std::optional<Json> read();

  std::optional<std::string> buffer_ = std::string();
  detail::PartialJsonScan scan_;
  std::size_t start_ = 0;  // where the text past leading white space begins
  bool start_fixed_ = false;
  std::size_t prefix_end_ = 0;  // the prefix last read, and its value
  std::optional<Json> prefix_value_;
};

}  // namespace nuvro::prompt
