#pragma once
// Strategy results read from the JSON form that a Python strategy hands back.
//
// Two styles exist because two families of adapters read them:
//  - the checked readers (guest submodule adapters) refuse a wrong shape; the first bad element
//    ends the read, and every message carries the compact JSON of the offending value;
//  - the lenient readers (strategy submodule adapters) read a non-array as an empty list and skip
//    elements they cannot use.
// In both, a count that Python gives beyond a field's range saturates at the field's maximum,
// and a float or a boolean where an integer is expected gives the field's default.
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/core/records.hpp"
#include "engine/prompt/instruction.hpp"
#include "engine/prompt/persona.hpp"
#include "engine/prompt/records.hpp"

namespace nuvro::prompt {

// Checked readers: the error is the message alone, without the adapter's prefix.
std::expected<RenderedInstructions, std::string> read_instructions_checked(const Json& v);
std::expected<std::vector<SkillRef>, std::string> read_skill_refs_checked(const Json& v);
std::expected<std::vector<core::MemoryChunk>, std::string> read_memory_chunks_checked(const Json& v);

// Lenient readers: an element is kept only when it is an object with a string "id" (skills) or
// "source_id" (chunks).
std::vector<SkillRef> read_skill_refs_lenient(const Json& v);
std::vector<core::MemoryChunk> read_memory_chunks_lenient(const Json& v);

// Persona results given as an object: a string "identity" (else empty) and, for a rendering, a
// non-negative integer "estimated_tokens" (else 0); nothing for any other JSON value.
std::optional<RenderedPersona> read_persona_result(const Json& v);
std::optional<PersonaValue> read_reconciled_persona(const Json& v);

}  // namespace nuvro::prompt
