/*
 * Declares plain value records for a transcription answer and its error body, filled by the read
 * templates or, from text, by the parse functions. Times are kept in seconds and become
 * milliseconds when the transcript is built.
 */
#pragma once
// The records of the OpenAI transcription answer ("verbose_json") and of its error bodies.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::speech::openai {

struct VerboseSegment {
  std::string text;
  float start = 0;
  float end = 0;
  // Kept optional because 0 is itself a valid log probability and could not mark absence.
  std::optional<float> avg_logprob;
  bool operator==(const VerboseSegment&) const = default;
};

struct VerboseWord {
  std::string word;
  float start = 0;
  float end = 0;
  bool operator==(const VerboseWord&) const = default;
};

struct VerboseTranscription {
  std::string text;
  // When language or duration is nullopt, verbose_transcript passes the missing language on but
  // reports a duration of 0.
  std::optional<std::string> language;
  std::optional<float> duration;
  std::vector<VerboseSegment> segments;
  std::vector<VerboseWord> words;
  bool operator==(const VerboseTranscription&) const = default;
};

// Either shape, {"error": {"message": ...}} or {"message": ...}, as its message.
struct ApiError {
  std::string message;
  bool wrapped = false;
  bool operator==(const ApiError&) const = default;
};

// Instantiated for Json and JsonOrdered alone, so a call with another node type fails at link
// time.
template <JsonNode J>
ReadResult<VerboseTranscription> read_verbose_transcription(const J& v, ReadMode mode);
template <JsonNode J>
ReadResult<ApiError> read_api_error(const J& v, ReadMode mode);

std::expected<VerboseTranscription, JsonError> parse_verbose_transcription(std::string_view text);
std::expected<ApiError, JsonError> parse_api_error(std::string_view text);

}  // namespace nuvro::speech::openai
