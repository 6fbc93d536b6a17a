/*
 * Keeps cached artifacts as JSON files in a folder tree and parses the slugs that name them. Calls
 * that take a kind, id or version check those parts before joining them into a path. A write goes
 * from record to text to file; a read goes back from bytes through the field reader to a record.
 * The listing walks the folders and sends each file name it finds through the same lookup that a
 * single read uses. Nothing is held in memory between calls, so the folder tree is the only shared
 * state.
 */
#include "engine/host/artifact.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/clock.hpp"
#include "engine/base/file_replace.hpp"
#include "engine/base/files.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/base/text.hpp"
#include "engine/host/paths.hpp"
#include "engine/host/records.hpp"
#include "engine/host/skills_curation.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

HostError registry_error(std::string text) { return HostError::message(HostError::Kind::Registry, std::move(text)); }

// The position of a name here is the case number in read_artifact's switch, so the two must change
// together. The false marks a field that may be missing.
constexpr FieldSpec kFields[] = {{"kind"}, {"id"}, {"version"}, {"payload"}, {"cached_at_ms", false}, {"path", false}};
constexpr RecordSpec kSpec{"struct CachedArtifact", kFields};

ReadResult<CachedArtifact> read_artifact(const JsonOrdered& v) {
  CachedArtifact a;
  auto r = read_record(v, kSpec, ReadMode::Text, [&](std::size_t f, const JsonOrdered& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(a.kind, read_string(x));
      case 1: return assign(a.id, read_string(x));
      case 2: return assign(a.version, read_string(x));
      case 3: a.payload = read_any(x); return {};
      case 4: return assign(a.cached_at_ms, read_u64(x));
      default: {
        // Two layers come back: the outer one fails when the value is neither null nor a readable
        // path, and the inner one is empty for null. Hence one star to test for a value and two to
        // reach it.
        auto p = read_optional(x, [](const JsonOrdered& s) { return read_path(s); });
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p) a.path = fsys::path(**p);
        else a.path.reset();
        return {};
      }
    }
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

// Stops at the first bad part, so with several bad ones the error names the kind before the id and
// the id before the version.
HostResult<void> check_parts(std::string_view kind, std::string_view id, std::string_view version) {
  for (std::string_view part : {kind, id, version})
    if (auto ok = registry::check_artifact_part(part); !ok) return ok;
  return {};
}

// The error_code form of the constructor reports a folder that cannot be opened as a value instead
// of throwing, which lets the error name the folder.
HostResult<fsys::directory_iterator> open_listing(const fsys::path& folder) {
  std::error_code ec;
  fsys::directory_iterator listing(folder, ec);
  if (ec) return fail(HostError::io(folder, ec.message()));
  return listing;
}

}  // namespace

// Splits at the first ":" and then at the first "@" after it, so later ones stay in the parts:
// "skill:a:b@1@2" gives kind "skill", id "a:b" and version "1@2".
HostResult<SlugRef> SlugRef::parse(std::string_view slug) {
  const std::size_t colon = slug.find(':');
  if (colon == std::string_view::npos)
    return fail(registry_error(fmt::format("invalid slug `{}` (expected kind:id@version)", slug)));
  SlugRef out;
  out.kind = std::string(slug.substr(0, colon));
  const std::string_view rest = slug.substr(colon + 1);
  const std::size_t at = rest.find('@');
  // Without "@", at is npos and substr takes the whole rest as the id. "skill:x@" differs from
  // "skill:x": its version is present but empty.
  out.id = std::string(rest.substr(0, at));
  if (at != std::string_view::npos) out.version = std::string(rest.substr(at + 1));
  // The kind is tested before the id, so "foo:" is reported as an unknown kind and not as an empty
  // id.
  if (std::find(kArtifactKinds.begin(), kArtifactKinds.end(), out.kind) == kArtifactKinds.end())
    return fail(registry_error(
        fmt::format("unknown kind `{}` (valid: {})", out.kind, quoted_list(std::span<const std::string_view>(kArtifactKinds)))));
  if (out.id.empty()) return fail(registry_error(fmt::format("empty id in `{}`", slug)));
  return out;
}

std::string CachedArtifact::slug() const { return fmt::format("{}:{}@{}", kind, id, version); }

std::expected<std::string, std::string> artifact_to_text(const CachedArtifact& a) {
  JsonOrdered out = JsonOrdered::object();
  out["kind"] = a.kind;
  out["id"] = a.id;
  out["version"] = a.version;
  // The payload keeps the Json type's sorted member order.
  out["payload"] = json_to_ordered(a.payload);
  out["cached_at_ms"] = a.cached_at_ms;
  if (a.path) {
    // A path on POSIX may hold arbitrary bytes while JSON text is Unicode, so the bytes are tested
    // before they become a string value.
    if (!is_valid_utf8(a.path->native())) return std::unexpected("path contains invalid UTF-8 characters");
    out["path"] = a.path->native();
  } else {
    out["path"] = nullptr;
  }
  return json_dump_pretty(out);
}

std::expected<CachedArtifact, std::string> artifact_from_text(std::string_view text) {
  return records::read_json_record<CachedArtifact>(text, [](const JsonOrdered& v) { return read_artifact(v); });
}

namespace registry {

// Callers check the parts first, because joining an absolute part with "/" would discard
// everything before it. The suffix is appended as text: version "1.0" gives "1.0.json", where
// replace_extension would give "1.json".
fsys::path artifact_path(const fsys::path& root, std::string_view kind, std::string_view id, std::string_view version) {
  return root / "registry" / std::string(kind) / std::string(id) / (std::string(version) + ".json");
}

HostResult<void> check_artifact_part(std::string_view part) {
  if (!stays_below(part)) return fail(registry_error(fmt::format("invalid artifact path `{}`", part)));
  return {};
}

// The kind is checked only as a path part, not against kArtifactKinds. A record of another kind
// can be stored and resolved, but a listing shows it only when asked for that kind by name.
HostResult<CachedArtifact> cache_artifact(const fsys::path& root, const std::string& kind, const std::string& id,
                                          const std::string& version, Json payload) {
  if (auto ok = check_parts(kind, id, version); !ok) return fail(std::move(ok.error()));
  const fsys::path file = artifact_path(root, kind, id, version);
  // Taken from the joined file and not built from the id, since a version like "a/b" passes the
  // part check and puts the file one folder deeper.
  const fsys::path folder = file.parent_path();
  if (auto ok = check_path(folder); !ok) return fail(std::move(ok.error()));
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  CachedArtifact a{kind, id, version, std::move(payload), now_ms(), file};
  auto text = artifact_to_text(a);
  if (!text) return fail(HostError::json(file, text.error()));
  // The temporary's name starts with "." and lacks ".json", so listings pass it by.
  if (auto ok = tree::write_whole(file, *text, folder); !ok) return fail(std::move(ok.error()));
  return a;
}

// Only the path is set from the arguments; the kind, id and version in the result are those
// written in the file.
HostResult<CachedArtifact> resolve_artifact(const fsys::path& root, const std::string& kind, const std::string& id,
                                            const std::string& version) {
  if (auto ok = check_parts(kind, id, version); !ok) return fail(std::move(ok.error()));
  const fsys::path file = artifact_path(root, kind, id, version);
  if (!names_regular_file(file)) return fail(registry_error(fmt::format("no cached artifact at {}", file.native())));
  // The bytes as they are: whether they are JSON is the reader's to say.
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(HostError::io(file, bytes.error()));
  auto a = artifact_from_text(*bytes);
  if (!a) return fail(HostError::json(file, a.error()));
  // The stored path is the one from the time of writing and goes stale if the root is moved, so
  // the place just read replaces it.
  a->path = file;
  return std::move(*a);
}

HostResult<bool> delete_artifact(const fsys::path& root, const std::string& kind, const std::string& id,
                                 const std::string& version) {
  if (auto ok = check_parts(kind, id, version); !ok) return fail(std::move(ok.error()));
  const fsys::path file = artifact_path(root, kind, id, version);
  // An absent file is an answer and not an error: deleting the same artifact twice gives true,
  // then false. The id folder stays behind.
  if (!names_regular_file(file)) return false;
  std::error_code ec;
  fsys::remove(file, ec);  // unlinks a link itself
  if (ec) return fail(HostError::io(file, ec.message()));
  return true;
}

// A folder that cannot be opened ends the whole listing with an error, while a single file that
// cannot be resolved is left out.
HostResult<std::vector<CachedArtifact>> list_artifacts(const fsys::path& root, const std::optional<std::string>& kind) {
  if (kind)
    if (auto ok = check_artifact_part(*kind); !ok) return fail(std::move(ok.error()));
  const fsys::path registry_dir = root / "registry";
  std::vector<CachedArtifact> out;
  if (!names_folder(registry_dir)) return out;
  std::vector<std::string> kinds;
  if (kind) kinds.push_back(*kind);
  else kinds.assign(kArtifactKinds.begin(), kArtifactKinds.end());
  for (const std::string& k : kinds) {
    const fsys::path kind_dir = registry_dir / k;
    if (!names_folder(kind_dir)) continue;
    auto listing = open_listing(kind_dir);
    if (!listing) return fail(std::move(listing.error()));
    for (const fsys::path& id_dir : fs::entry_paths(std::move(*listing))) {
      const std::string id = id_dir.filename().native();
      // cache_artifact leaves no file under a name that is not UTF-8, because artifact_to_text
      // rejects its path.
      if (!names_folder(id_dir) || !is_valid_utf8(id)) continue;
      auto files = open_listing(id_dir);
      if (!files) return fail(std::move(files.error()));
      for (const fs::Entry& e : fs::json_entries(std::move(*files))) {
        // Drops the five characters of ".json": "1.0.json" becomes "1.0". This relies on
        // json_entries yielding only names with that ending.
        std::string version = e.name.substr(0, e.name.size() - 5);
        if (!is_valid_utf8(version)) continue;
        if (auto a = resolve_artifact(root, k, id, version)) out.push_back(std::move(*a));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CachedArtifact& a, const CachedArtifact& b) { return a.slug() < b.slug(); });
  return out;
}

}  // namespace registry

}  // namespace nuvro::host
