#pragma once
// The host's artifact cache: one JSON file per cached artifact under registry/kind/id, and the
// "kind:id@version" slugs that name artifacts.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

// In the order messages list them and listings visit them.
inline constexpr std::array<std::string_view, 7> kArtifactKinds = {"tool_set", "skill",   "persona", "agent",
                                                                   "workflow", "harness", "channel"};

struct SlugRef {
  std::string kind;
  std::string id;  // never empty
  std::optional<std::string> version;  // present exactly when the slug holds "@"

  // Registry errors, first failure wins: no ":", an unknown kind, an empty id.
  static HostResult<SlugRef> parse(std::string_view slug);
  bool operator==(const SlugRef&) const = default;
};

struct CachedArtifact {
  std::string kind;
  std::string id;
  std::string version;
  Json payload;
  std::uint64_t cached_at_ms = 0;
  std::optional<std::filesystem::path> path;

  // "kind:id@version"
  std::string slug() const;
  bool operator==(const CachedArtifact&) const = default;
};

// The file form: indented JSON, members kind, id, version, payload, cached_at_ms, path (a
// string or null), no final line feed. Fails for a path that is not UTF-8.
std::expected<std::string, std::string> artifact_to_text(const CachedArtifact& a);
// An object or a list of at least the first four fields; the error carries the position.
std::expected<CachedArtifact, std::string> artifact_from_text(std::string_view text);

namespace registry {

// root / registry / kind / id / (version + ".json"), the parts joined unchanged.
std::filesystem::path artifact_path(const std::filesystem::path& root, std::string_view kind, std::string_view id,
                                    std::string_view version);
// Registry "invalid artifact path `{}`" for a part that is absolute, holds NUL or has a ".."
// part: joined below the registry it would name a file outside it.
HostResult<void> check_artifact_part(std::string_view part);

// Writes the file whole (through a temporary beside it) and returns the record with its path.
HostResult<CachedArtifact> cache_artifact(const std::filesystem::path& root, const std::string& kind,
                                          const std::string& id, const std::string& version, Json payload);
// Registry "no cached artifact at {}" unless a regular file is there; `path` is where it lies.
HostResult<CachedArtifact> resolve_artifact(const std::filesystem::path& root, const std::string& kind,
                                            const std::string& id, const std::string& version);
// True when a regular file was removed (a link goes as a link, never its target).
HostResult<bool> delete_artifact(const std::filesystem::path& root, const std::string& kind, const std::string& id,
                                 const std::string& version);
// Every readable artifact of the kind (else of the seven kinds), sorted stably by slug.
HostResult<std::vector<CachedArtifact>> list_artifacts(const std::filesystem::path& root,
                                                       const std::optional<std::string>& kind);

}  // namespace registry

}  // namespace nuvro::host
