/*
 * Turns JSON into a scorer outcome: the record reader goes through the value and a callback stores
 * each field it hands over.
 */
#include "engine/registry/scorer.hpp"

namespace nuvro::registry {

ReadResult<ScorerOutcome> read_scorer_outcome(const Json& value) {
  // Positions here are the indexes switched on below, so both must change together.
  static constexpr FieldSpec kFields[] = {{"passed"}, {"score"}, {"note"}};
  static constexpr RecordSpec kSpec{"struct ScorerOutcome", kFields};
  ScorerOutcome out;
  auto r = read_record(value, kSpec, ReadMode::Value, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(out.passed, read_bool(x));
      case 1: return assign(out.score, read_f32(x));
      default: return assign(out.note, read_string(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace nuvro::registry
