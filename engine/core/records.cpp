/*
 * Turns the enums of the core records into names, parses two of them back, compares memory items
 * and builds the repr texts. Parsing searches with the same name functions that printing uses, so
 * the two directions cannot drift apart.
 */
#include "engine/core/records.hpp"

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::core {
namespace {

// Compares the input with the name of each enumerator in `all`, so a value missing from that array
// cannot be parsed; a new enumerator needs an entry there as well as a case in its name function.
// `what` only words the error.
template <class E, std::size_t N>
std::expected<E, std::string> parse_name(std::string_view name, const std::array<E, N>& all,
                                         std::string_view (*name_of)(E), std::string_view what) {
  for (E e : all)
    if (name_of(e) == name) return e;
  return std::unexpected(fmt::format("unknown {}: {}", what, quoted(name)));
}

}  // namespace

std::string_view memory_kind_name(MemoryKind k) {
  switch (k) {
    case MemoryKind::Episodic: return "episodic";
    case MemoryKind::Semantic: return "semantic";
    case MemoryKind::Working: return "working";
    case MemoryKind::Scratchpad: return "scratchpad";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it then reads as
  // the first kind.
  return "episodic";
}

std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view name) {
  return parse_name(name, kMemoryKinds, &memory_kind_name, "memory kind");
}

std::string_view memory_scope_name(MemoryScope s) {
  switch (s) {
    case MemoryScope::Agent: return "agent";
    case MemoryScope::Team: return "team";
    case MemoryScope::Org: return "org";
  }
  return "agent";
}

// Written out because the payload needs json_strict_equal; a field added to the struct must be
// added here too. The payload comes last, so a difference in another field spares the JSON
// comparison.
bool MemoryItem::operator==(const MemoryItem& o) const {
  return id == o.id && kind == o.kind && ns == o.ns && tags == o.tags && timestamp_ms == o.timestamp_ms &&
         json_strict_equal(payload, o.payload);
}

std::string_view finish_reason_name(FinishReason r) {
  switch (r) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    case FinishReason::ContentFilter: return "content_filter";
    case FinishReason::Error: return "error";
  }
  return "stop";
}

std::expected<FinishReason, std::string> parse_finish_reason(std::string_view name) {
  return parse_name(name, kFinishReasons, &finish_reason_name, "finish reason");
}

std::string repr(MemoryKind k) { return fmt::format("MemoryKind({})", quoted(memory_kind_name(k))); }

// The scope name serves as the field label, so a team namespace prints as
// MemoryNamespace(team="t1").
std::string repr(const MemoryNamespace& ns) {
  return fmt::format("MemoryNamespace({}={})", ns.scope_name(), quoted(ns.id));
}

std::string repr(const MemoryItem& item) {
  return fmt::format("MemoryItem(id={}, kind={}, ns_scope={}, ts={})", quoted(item.id),
                     quoted(memory_kind_name(item.kind)), quoted(item.ns.scope_name()), item.timestamp_ms);
}

std::string repr(const MemoryChunk& chunk) {
  // The stored f32 widened exactly, then rounded to three places.
  return fmt::format("MemoryChunk(source_id={}, score={:.3f}, est_tokens={})", quoted(chunk.source_id),
                     double(chunk.score), chunk.estimated_tokens);
}

std::string repr(const TokenUsage& u) {
  return fmt::format("TokenUsage(input={}, output={}, reasoning={}, cached={})", u.input_tokens,
                     u.output_tokens, u.reasoning_tokens, u.cached_tokens);
}

std::string repr(FinishReason r) { return fmt::format("FinishReason({})", quoted(finish_reason_name(r))); }

}  // namespace nuvro::core
