#pragma once
// Reading a step outcome that a loop strategy written outside the engine hands back as JSON.
//
// Two forms are read. The kind form, tried first: an object whose "kind" is a string, "done" or
// "continue" after ASCII lower-casing, with "output" / "working_memory" (null when missing) and
// "label" ("step" unless it is a string). The tagged form, for every other value: an object of
// exactly one key, "Continue" or "Done", holding an object with the variant's two fields
// ("working_memory" or "output", and "label"), both required.
#include <string_view>

#include "engine/base/record_reader.hpp"
#include "engine/harness/records.hpp"

namespace nuvro::harness {

// The whole reading. Failures carry the reader's messages: "unknown StepOutcome kind stop",
// "invalid type: integer `5`, expected string or map", "invalid value: map, expected map with a
// single key", and those of deserialize_step_outcome.
ReadResult<StepOutcome> read_step_outcome(const Json& value);

// The tagged form's last step: the variant name and the value under it (nullptr for a bare name
// given as a string). "unknown variant `x`, expected `Continue` or `Done`"; "invalid type: unit
// variant, expected struct variant" for a bare known name, and the same expectation for a value
// that is not an object; "missing field `label`"; "invalid type: null, expected a string".
ReadResult<StepOutcome> deserialize_step_outcome(std::string_view variant, const Json* value);

}  // namespace nuvro::harness
