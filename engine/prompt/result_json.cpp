/*
 * Reads strategy results field by field out of JSON. Small helpers look up a member and turn an
 * absent or mistyped one into a default, so the readers themselves decide only about the outer
 * shape and the required ids. The checked and lenient readers share these helpers but differ in
 * what they reject and in the default skill priority.
 */
#include "engine/prompt/result_json.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace nuvro::prompt {
namespace {

// A JSON integer that is not negative; floats and booleans are not integers here.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // Tested first because is_number_integer also holds for unsigned values, and one above the
  // signed 64-bit maximum would not survive the read as int64.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return std::uint64_t(i);
  }
  return std::nullopt;
}

// An absent, negative or non-integer member gives `fallback`; only a too large one is clamped. For
// an 8-bit field 300 becomes 255, while -1 becomes the fallback.
template <class T>
T saturating(const Json* v, T fallback) {
  if (!v) return fallback;
  auto n = non_negative(*v);
  if (!n) return fallback;
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  return T(*n > kMax ? kMax : *n);
}

// The pointer refers into `obj` and is valid only as long as that value lives unchanged. A member
// that is present but null is returned as such, and the typed helpers then give their default.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Unlike the counts, a score may be any JSON number, integer or negative included; it is narrowed
// from double to float.
float score_of(const Json& obj) {
  const Json* v = member(obj, "score");
  return v && v->is_number() ? float(v->get<double>()) : 0.0f;
}

core::MemoryChunk chunk_of(const Json& obj) {
  return core::MemoryChunk{string_or_empty(obj, "source_id"), string_or_empty(obj, "text"), score_of(obj),
                           saturating<std::uint32_t>(member(obj, "estimated_tokens"), 0)};
}

std::string got(std::string_view what, const Json& v) {
  std::string s(what);
  s += ", got ";
  json_dump_to(s, v);
  return s;
}

// Used when a skill gives no usable priority, so the same JSON can rank differently depending on
// which reader took it.
constexpr std::uint8_t kCheckedSkillPriority = 5;
constexpr std::uint8_t kLenientSkillPriority = 0;

}  // namespace

// Only a non-object is an error; missing or mistyped members still give an empty prompt and a zero
// estimate.
std::expected<RenderedInstructions, std::string> read_instructions_checked(const Json& v) {
  if (!v.is_object()) return std::unexpected(got("expected object", v));
  return RenderedInstructions{string_or_empty(v, "system_prompt"),
                              saturating<std::uint32_t>(member(v, "estimated_tokens"), 0)};
}

std::expected<std::vector<SkillRef>, std::string> read_skill_refs_checked(const Json& v) {
  if (!v.is_array()) return std::unexpected(got("expected array", v));
  std::vector<SkillRef> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_object()) return std::unexpected(got("expected skill ref object", e));
    const Json* id = member(e, "id");
    // The id is the one required member; returning here also discards the refs already read.
    if (!id || !id->is_string()) return std::unexpected(std::string("skill ref missing id"));
    out.push_back(SkillRef{id->get<std::string>(), string_or_empty(e, "name"),
                           saturating<std::uint8_t>(member(e, "priority"), kCheckedSkillPriority)});
  }
  return out;
}

// Stricter than the lenient reader about the shape but not about the content: an object without
// "source_id" is accepted and gets an empty one.
std::expected<std::vector<core::MemoryChunk>, std::string> read_memory_chunks_checked(const Json& v) {
  if (!v.is_array()) return std::unexpected(got("expected array", v));
  std::vector<core::MemoryChunk> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_object()) return std::unexpected(got("expected chunk object", e));
    out.push_back(chunk_of(e));
  }
  return out;
}

std::vector<SkillRef> read_skill_refs_lenient(const Json& v) {
  std::vector<SkillRef> out;
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (!e.is_object()) continue;
    const Json* id = member(e, "id");
    if (!id || !id->is_string()) continue;
    out.push_back(SkillRef{id->get<std::string>(), string_or_empty(e, "name"),
                           saturating<std::uint8_t>(member(e, "priority"), kLenientSkillPriority)});
  }
  return out;
}

std::vector<core::MemoryChunk> read_memory_chunks_lenient(const Json& v) {
  std::vector<core::MemoryChunk> out;
  if (!v.is_array()) return out;
  // The result may be shorter than the array, so positions in it do not match positions in the
  // input.
  for (const Json& e : v) {
    if (!e.is_object()) continue;
    const Json* id = member(e, "source_id");
    if (!id || !id->is_string()) continue;
    out.push_back(chunk_of(e));
  }
  return out;
}

std::optional<RenderedPersona> read_persona_result(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  RenderedPersona r;
  r.identity = string_or_empty(v, "identity");
  r.estimated_tokens = saturating<std::uint32_t>(member(v, "estimated_tokens"), 0);
  return r;
}

// Only the identity is read; the other fields keep their defaults, even if the object has members
// for them.
std::optional<PersonaValue> read_reconciled_persona(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  PersonaValue p;
  p.identity = string_or_empty(v, "identity");
  return p;
}

}  // namespace nuvro::prompt
