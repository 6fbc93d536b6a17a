/*
 * Builds persona records from JSON through templates shared by both JSON node types, with plain
 * overloads at the end as the entry points. Each record reader hands read_record a field table and
 * a callback that stores one field by its index. Nested records go through their own reader with
 * the same mode, so a persona read descends into traits, style and metadata, and from metadata
 * into clearance. A failure at any depth is returned upwards as the error, and the partly filled
 * record is dropped.
 */
#include "engine/prompt/persona_json.hpp"

#include <array>

namespace nuvro::prompt {
namespace {

// The position found here is cast straight to Clearance, so the order must match the enum:
// "restricted" is at 3 and becomes Clearance(3).
constexpr std::array<VariantName, 5> kClearanceNames{
    {{"public"}, {"internal"}, {"confidential"}, {"restricted"}, {"mnpi"}}};

template <JsonNode J>
ReadResult<Clearance> clearance_of(const J& v, ReadMode mode) {
  auto e = read_enum(v, kClearanceNames, mode);
  if (!e) return std::unexpected(std::move(e.error()));
  return Clearance(e->variant);
}

template <JsonNode J>
ReadResult<TraitFragment> trait_of(const J& v, ReadMode mode) {
  // The order of this table sets the index given to the callback, so table and switch must change
  // together. The last field is handled by default, which would also catch a new field that was
  // given no case of its own.
  static constexpr FieldSpec kFields[] = {{"label"}, {"weight"}, {"description"}};
  static constexpr RecordSpec kSpec{"struct TraitFragment", kFields};
  TraitFragment t;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(t.label, read_string(x));
      case 1: return assign(t.weight, read_f32(x));
      default: return assign(t.description, read_string(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

template <JsonNode J>
ReadResult<StyleSpec> style_of(const J& v, ReadMode mode) {
  // Absent keys mean "not given" only in the object form; the array form must hold all three.
  static constexpr FieldSpec kFields[] = {
      {"tone", false, true}, {"register", false, true}, {"verbosity", false, true}};
  static constexpr RecordSpec kSpec{"struct StyleSpec", kFields};
  StyleSpec s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(s.tone, read_optional(x, [](const J& y) { return read_string(y); }));
      case 1: return assign(s.register_, read_optional(x, [](const J& y) { return read_string(y); }));
      // Verbosity goes through the 8-bit reader to fit its field type; the optional wrapper leaves
      // it empty when no value is given.
      default: return assign(s.verbosity, read_optional(x, [](const J& y) { return read_u8(y); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

template <JsonNode J>
ReadResult<PersonaMetadata> metadata_of(const J& v, ReadMode mode) {
  // The array form needs its first position; the other two have defaults.
  static constexpr FieldSpec kFields[] = {{"framework", false, true}, {"clearance", false}, {"compartments", false}};
  static constexpr RecordSpec kSpec{"struct PersonaMetadata", kFields};
  PersonaMetadata m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(m.framework, read_optional(x, [](const J& y) { return read_string(y); }));
      // The mode is captured because reading an enum depends on it; the string readers beside it
      // take none.
      case 1: return assign(m.clearance, read_optional(x, [mode](const J& y) { return clearance_of(y, mode); }));
      default: return assign(m.compartments, read_list(x, [](const J& y) { return read_string(y); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

template <JsonNode J>
ReadResult<RenderedPersona> persona_of(const J& v, ReadMode mode) {
  // No field is marked as omissible here, unlike in the style and metadata tables, so even a
  // persona without traits has to carry its list.
  static constexpr FieldSpec kFields[] = {
      {"identity"}, {"salient_traits"}, {"style"}, {"metadata"}, {"estimated_tokens"}};
  static constexpr RecordSpec kSpec{"struct RenderedPersona", kFields};
  RenderedPersona p;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(p.identity, read_string(x));
      // Each list element is read as a full trait record, so an element may itself take either the
      // object or the array form.
      case 1: return assign(p.salient_traits, read_list(x, [mode](const J& y) { return trait_of(y, mode); }));
      case 2: return assign(p.style, style_of(x, mode));
      case 3: return assign(p.metadata, metadata_of(x, mode));
      default: return assign(p.estimated_tokens, read_u32(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

}  // namespace

// Only the whole persona can be read from both node types; the readers for its parts accept Json
// alone.
ReadResult<RenderedPersona> read_rendered_persona(const Json& v, ReadMode mode) { return persona_of(v, mode); }
ReadResult<RenderedPersona> read_rendered_persona(const JsonOrdered& v, ReadMode mode) {
  return persona_of(v, mode);
}
ReadResult<TraitFragment> read_trait_fragment(const Json& v, ReadMode mode) { return trait_of(v, mode); }
ReadResult<StyleSpec> read_style_spec(const Json& v, ReadMode mode) { return style_of(v, mode); }
ReadResult<PersonaMetadata> read_persona_metadata(const Json& v, ReadMode mode) { return metadata_of(v, mode); }
ReadResult<Clearance> read_clearance(const Json& v, ReadMode mode) { return clearance_of(v, mode); }

}  // namespace nuvro::prompt
