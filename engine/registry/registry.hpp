#pragma once
// In-memory versioned store of published artifacts, keyed by (kind, id, version).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/semver.hpp"

namespace nuvro::registry {

enum class ArtifactKind : std::uint8_t {
  ToolSet, Skill, Persona, Agent, Workflow, Harness, HarnessSet, Channel, Avatar
};
inline constexpr std::size_t kArtifactKindCount = 9;

std::string_view as_str(ArtifactKind kind);
// Exact, case-sensitive name; the error reads `unknown artifact kind: "Skill"`.
std::expected<ArtifactKind, std::string> parse_kind(std::string_view name);

struct EvalSummary {
  float pass_rate = 0.0f;
};

struct ArtifactRecord {
  ArtifactKind kind = ArtifactKind::ToolSet;
  std::string id;
  Version version;
  Json payload;
  std::int64_t published_at_ms = 0;
  std::optional<float> current_pass_rate;
  std::optional<float> baseline_pass_rate;
};

using RecordHandle = std::shared_ptr<const ArtifactRecord>;

// A shared handle: copies share one store.
class Registry {
 public:
  Registry();

  // Replaces whatever is stored under the record's key.
  RecordHandle publish(ArtifactRecord record) const;
  // Refuses a regression against the baseline (or a NaN rate) with CoreError::Policy;
  // a refusal stores nothing.
  Result<RecordHandle> publish_gated(ArtifactRecord record, std::optional<EvalSummary> baseline,
                                     EvalSummary current, float tolerance) const;

  RecordHandle get(ArtifactKind kind, std::string_view id, const Version& version) const;
  RecordHandle latest(ArtifactKind kind, std::string_view id) const;
  // No promised order.
  std::vector<RecordHandle> list(ArtifactKind kind) const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

// The gate alone: nothing when admitted, else the refusal text (without the policy prefix).
std::optional<std::string> gate_refusal(std::optional<float> baseline, float current,
                                        float tolerance);

}  // namespace nuvro::registry
