#pragma once
// Persona records read from their JSON form (what a Python persona strategy returns): each
// record as an object or as an array of its fields, with the record readers' failure texts.
#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/prompt/persona.hpp"

namespace nuvro::prompt {

// All five fields required ("struct RenderedPersona", "struct RenderedPersona with 5 elements").
ReadResult<RenderedPersona> read_rendered_persona(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<RenderedPersona> read_rendered_persona(const JsonOrdered& v, ReadMode mode = ReadMode::Value);

ReadResult<TraitFragment> read_trait_fragment(const Json& v, ReadMode mode = ReadMode::Value);
// Every key may be left out of the object form; the array form needs all three positions.
ReadResult<StyleSpec> read_style_spec(const Json& v, ReadMode mode = ReadMode::Value);
// Every key may be left out of the object form; the array form needs at least `framework`.
ReadResult<PersonaMetadata> read_persona_metadata(const Json& v, ReadMode mode = ReadMode::Value);
// A level name, or a one-key object {name: null}.
ReadResult<Clearance> read_clearance(const Json& v, ReadMode mode = ReadMode::Value);

}  // namespace nuvro::prompt
