#pragma once
// Scoring one expected/actual pair: the outcome record and the asynchronous scorer interface.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::registry {

// One scoring's result; no range is imposed on the score.
struct ScorerOutcome {
  bool passed = false;
  float score = 0.0f;
  std::string note;
  bool operator==(const ScorerOutcome&) const = default;
};

// The JSON form of an outcome: an object with "passed" (a boolean), "score" (any number,
// narrowed to single precision) and "note" (a string), all required, other members ignored; or
// the array [passed, score, note]. Failures carry the record reader's reasons ("missing field
// `note`", "invalid length 2, expected struct ScorerOutcome with 3 elements", ...).
ReadResult<ScorerOutcome> read_scorer_outcome(const Json& value);

// Compares an expected value with an actual one. There is no error path: an implementation
// reports its failures inside the outcome.
class AsyncScorer {
 public:
  virtual ~AsyncScorer() = default;
  virtual boost::asio::awaitable<ScorerOutcome> score(Json expected, Json actual) const = 0;
};

using AsyncScorerHandle = std::shared_ptr<const AsyncScorer>;

}  // namespace nuvro::registry
