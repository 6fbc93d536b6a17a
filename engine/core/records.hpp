#pragma once
// The shared records of the agents core: what kind of memory an item is and whose memory it is,
// the items memory stores keep, the chunks memory strategies hand to a prompt, the token counts
// of a model call and the reason a model turn ended. All are plain values.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"

namespace nuvro::core {

// ---- memory kinds ---------------------------------------------------------------------------

enum class MemoryKind : std::uint8_t { Episodic, Semantic, Working, Scratchpad };

inline constexpr std::array<MemoryKind, 4> kMemoryKinds{MemoryKind::Episodic, MemoryKind::Semantic,
                                                        MemoryKind::Working, MemoryKind::Scratchpad};

// "episodic", "semantic", "working" or "scratchpad".
std::string_view memory_kind_name(MemoryKind k);
// The kind whose name equals `name` byte for byte (no trimming, no case folding); otherwise the
// text "unknown memory kind: " followed by the quoted name.
std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view name);

// ---- namespaces -----------------------------------------------------------------------------

enum class MemoryScope : std::uint8_t { Agent, Team, Org };

// "agent", "team" or "org".
std::string_view memory_scope_name(MemoryScope s);

// Whose memory it is: a scope and an identifier, which may be any text (the empty one included).
struct MemoryNamespace {
  MemoryScope scope = MemoryScope::Agent;
  std::string id;

  static MemoryNamespace agent(std::string id) { return {MemoryScope::Agent, std::move(id)}; }
  static MemoryNamespace team(std::string id) { return {MemoryScope::Team, std::move(id)}; }
  static MemoryNamespace org(std::string id) { return {MemoryScope::Org, std::move(id)}; }

  std::string_view scope_name() const { return memory_scope_name(scope); }
  bool operator==(const MemoryNamespace&) const = default;
};

// ---- items and chunks -----------------------------------------------------------------------

struct MemoryItem {
  std::string id;
  MemoryKind kind = MemoryKind::Episodic;
  MemoryNamespace ns;
  Json payload;
  std::vector<std::string> tags;
  std::int64_t timestamp_ms = 0;  // milliseconds since the Unix epoch

  // Payloads compare strictly: 1 and 1.0 differ.
  bool operator==(const MemoryItem& o) const;
};

struct MemoryChunk {
  std::string source_id;
  std::string text;
  float score = 0.0f;
  std::uint32_t estimated_tokens = 0;

  bool operator==(const MemoryChunk&) const = default;
};

// ---- model calls ----------------------------------------------------------------------------

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // Input plus output; reasoning and cached tokens are part of those, not added again. Summed in
  // 64 bits so that two large counts do not wrap.
  std::uint64_t total_tokens() const { return std::uint64_t(input_tokens) + output_tokens; }
  bool operator==(const TokenUsage&) const = default;
};

enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Error };

inline constexpr std::array<FinishReason, 5> kFinishReasons{FinishReason::Stop, FinishReason::Length,
                                                            FinishReason::ToolCalls,
                                                            FinishReason::ContentFilter, FinishReason::Error};

// "stop", "length", "tool_calls", "content_filter" or "error".
std::string_view finish_reason_name(FinishReason r);
// As parse_memory_kind; the error text is "unknown finish reason: " followed by the quoted name.
std::expected<FinishReason, std::string> parse_finish_reason(std::string_view name);

// ---- representations (what Python's repr shows) ---------------------------------------------

// MemoryKind("episodic")
std::string repr(MemoryKind k);
// MemoryNamespace(agent="a1")
std::string repr(const MemoryNamespace& ns);
// MemoryItem(id="m1", kind="episodic", ns_scope="agent", ts=42)
std::string repr(const MemoryItem& item);
// MemoryChunk(source_id="doc1", score=0.500, est_tokens=12); the text is left out.
std::string repr(const MemoryChunk& chunk);
// TokenUsage(input=10, output=20, reasoning=5, cached=7)
std::string repr(const TokenUsage& usage);
// FinishReason("stop")
std::string repr(FinishReason r);

}  // namespace nuvro::core
