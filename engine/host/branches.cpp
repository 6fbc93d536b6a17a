/*
 * Stores an agent's checkpoints as JSON files named by millisecond, one folder per branch, with a
 * CURRENT file beside the folders that holds a branch name. The calls check the ids they use
 * before touching the disk. Plain writes and forks meet in one helper, which makes the text only
 * when the file's number is known. Forks and comparisons both start from the newest checkpoint of
 * a branch. All state is on disk, where other processes may change it between two steps, so the
 * order of steps in a fork matters.
 */
#include "engine/host/branches.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/clock.hpp"
#include "engine/base/file_replace.hpp"
#include "engine/base/files.hpp"
#include "engine/base/text.hpp"
#include "engine/host/skills_curation.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

HostError branching_error(std::string text) { return HostError::message(HostError::Kind::Branching, std::move(text)); }

template <JsonNode J>
ReadResult<Checkpoint> read_checkpoint(const J& v, ReadMode mode) {
  // The switch below goes by position in this table: 0 is branch_id, 5 is parent_branch, and 6,
  // the path, falls to the default case. Moving a row means renumbering the cases.
  static constexpr FieldSpec kFields[] = {{"branch_id"},
                                          {"agent_id"},
                                          {"ts_ms"},
                                          {"working_memory"},
                                          {"thread_head", false, true},
                                          {"parent_branch", false, true},
                                          {"path", false, true}};
  static constexpr RecordSpec kSpec{"struct Checkpoint", kFields};
  Checkpoint c;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(c.branch_id, read_string(x));
      case 1: return assign(c.agent_id, read_string(x));
      case 2: return assign(c.ts_ms, read_u64(x));
      case 3: c.working_memory = read_any(x); return {};
      case 4:
        // Null means absent here, matching what checkpoint_to_text writes for an empty
        // thread_head. A thread head that itself holds JSON null therefore comes back as absent.
        if (x.is_null()) c.thread_head.reset();
        else c.thread_head = read_any(x);
        return {};
      case 5: return assign(c.parent_branch, read_optional(x, [](const J& s) { return read_string(s); }));
      default: {
        // A failed outer result is a value of the wrong form; an empty inner one is null and
        // clears the path.
        auto p = read_optional(x, [](const J& s) { return read_path(s); });
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p) c.path = fsys::path(**p);
        else c.path.reset();
        return {};
      }
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// Joins the id unchanged, so check_branch_id must have accepted it first.
fsys::path branch_dir(const AgentPaths& paths, const std::string& id) { return paths.checkpoints_dir() / id; }

// The agent id is tested first because the checkpoints folder lies below the agent's own paths;
// its error wins when both ids are bad.
HostResult<void> check_ids(const AgentPaths& paths, std::string_view id) {
  if (auto ok = check_agent_id(paths); !ok) return ok;
  return check_branch_id(id);
}

}  // namespace

std::expected<std::string, std::string> checkpoint_to_text(const Checkpoint& c) {
  JsonOrdered out = JsonOrdered::object();
  out["branch_id"] = c.branch_id;
  out["agent_id"] = c.agent_id;
  out["ts_ms"] = c.ts_ms;
  // Nested objects keep the Json type's sorted member order.
  out["working_memory"] = json_to_ordered(c.working_memory);
  // A default JsonOrdered is JSON null, so the key stays in the file even when there is no value.
  out["thread_head"] = c.thread_head ? json_to_ordered(*c.thread_head) : JsonOrdered();
  out["parent_branch"] = c.parent_branch ? JsonOrdered(*c.parent_branch) : JsonOrdered();
  if (c.path) {
    if (!is_valid_utf8(c.path->native())) return std::unexpected("path contains invalid UTF-8 characters");
    out["path"] = c.path->native();
  } else {
    out["path"] = nullptr;
  }
  return json_dump_pretty(out);
}

std::expected<Checkpoint, JsonError> checkpoint_from_text(std::string_view text) {
  return read_json_text<Checkpoint>(text, [](const JsonOrdered& v) { return read_checkpoint(v, ReadMode::Text); });
}

// One plain component keeps each branch directly below the checkpoints folder, so no id can reach
// into another branch's folder or out of the tree.
HostResult<void> check_branch_id(std::string_view id) {
  if (!is_plain_component(id)) return fail(branching_error(fmt::format("invalid branch id `{}`", id)));
  return {};
}

namespace {

// Writes the checkpoint as a new entry of `folder`, which becomes `branch_folder` (the path the
// record names) if it is a staged one. A checkpoint of the same millisecond, or one that another
// process wrote meanwhile, takes the next free name instead of replacing it. Staged beside the
// branch folders, where pruning and listings do not look.
HostResult<Checkpoint> write_into(const AgentPaths& paths, const fsys::path& folder, const fsys::path& branch_folder,
                                  const std::string& branch_id, Json working_memory, std::optional<Json> thread_head,
                                  std::optional<std::string> parent_branch) {
  // What killed forks left: the temporary files go with the write below.
  (void)remove_stale_temporary_folders(paths.checkpoints_dir());
  // The zero timestamp and empty path are filled in by the callback, once a number is chosen.
  Checkpoint c{branch_id, paths.agent_id(), 0, std::move(working_memory), std::move(thread_head),
               std::move(parent_branch), std::nullopt};
  auto written = tree::write_numbered(
      folder, now_ms(), ".json",
      [&](std::uint64_t ts) -> HostResult<std::string> {
        // The number goes into the record before the text is made, so that ts_ms, the path and the
        // file name agree. If a name is taken, the text must be made anew for the next number.
        c.ts_ms = ts;
        // Uses the final folder and not the one written to: in a fork the latter has a temporary
        // name that is gone after the commit.
        c.path = branch_folder / (std::to_string(ts) + ".json");
        auto text = checkpoint_to_text(c);
        if (!text) return fail(HostError::json(*c.path, text.error()));
        return std::move(*text);
      },
      paths.checkpoints_dir());
  if (!written) return fail(std::move(written.error()));
  return c;
}

}  // namespace

namespace branching {

// Creates the branch folder if needed, so writing to an unused id starts a new branch. The folder
// is passed twice because nothing is staged here: the place written to is also the place the
// record names.
HostResult<Checkpoint> write_checkpoint(const AgentPaths& paths, const std::string& branch_id, Json working_memory,
                                        std::optional<Json> thread_head, std::optional<std::string> parent_branch) {
  if (auto ok = check_ids(paths, branch_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = branch_dir(paths, branch_id);
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  return write_into(paths, folder, folder, branch_id, std::move(working_memory), std::move(thread_head),
                    std::move(parent_branch));
}

// Reads only the last file of the sorted list. If that one cannot be read or parsed the call
// fails; it does not fall back to an older checkpoint. The ids are checked inside
// list_checkpoints.
HostResult<std::optional<Checkpoint>> latest_checkpoint(const AgentPaths& paths, const std::string& branch_id) {
  auto files = list_checkpoints(paths, branch_id);
  if (!files) return fail(std::move(files.error()));
  // A branch without checkpoints is a success with no value, which lets fork_branch and
  // diff_branches word their own errors.
  if (files->empty()) return std::optional<Checkpoint>{};
  // Taking the last name as the newest works for stamps with equally many digits, where text order
  // and number order agree. As text, "1000.json" would come before "999.json".
  const fsys::path& file = files->back();
  auto text = read_utf8_file(file);
  if (!text) return fail(HostError::io(file, text.error()));
  auto c = checkpoint_from_text(*text);
  if (!c) return fail(HostError::json(file, c.error().text()));
  // The record may name an older location, so the path just read takes its place.
  c->path = file;
  return std::optional<Checkpoint>{std::move(*c)};
}

HostResult<std::vector<fsys::path>> list_checkpoints(const AgentPaths& paths, const std::string& branch_id) {
  if (auto ok = check_ids(paths, branch_id); !ok) return fail(std::move(ok.error()));
  auto entries = tree::sorted_entries(branch_dir(paths, branch_id));
  if (!entries) return fail(std::move(entries.error()));
  // Other entries of the folder are not checkpoints and must not be picked as the newest one.
  std::erase_if(*entries, [](const fsys::path& p) { return !fs::has_extension(p.filename().native(), "json"); });
  return entries;
}

// Copies the newest state of the source into the new branch and records the source as its parent.
// Only the new id is checked here; latest_checkpoint checks the source.
HostResult<Checkpoint> fork_branch(const AgentPaths& paths, const std::string& source, const std::string& new_branch) {
  if (auto ok = check_ids(paths, new_branch); !ok) return fail(std::move(ok.error()));
  auto latest = latest_checkpoint(paths, source);
  if (!latest) return fail(std::move(latest.error()));
  if (!*latest) return fail(branching_error(fmt::format("no checkpoint to fork from in `{}`", source)));
  Checkpoint& from = **latest;
  const fsys::path folder = branch_dir(paths, new_branch);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link under this name counts as existing
  // and is not taken for a free name.
  if (fsys::symlink_status(folder, ec).type() == fsys::file_type::not_found) {
    // A new branch is built under a temporary name and appears once it holds its checkpoint.
    if (auto ok = create_folder(paths.checkpoints_dir()); !ok) return fail(std::move(ok.error()));
    StagedFolder staged;
    if (auto e = staged.make(folder)) return fail(HostError::io(folder, e.message()));
    // The memory and thread head are copied, not moved, because the write at the end needs them
    // again if the commit fails.
    auto c = write_into(paths, staged.path(), folder, new_branch, from.working_memory, from.thread_head, source);
    if (!c) return c;
    if (auto e = staged.commit(); !e) return c;
    // The branch came into being meanwhile: the checkpoint is added to it as below.
  }
  // Forking into an existing branch adds a checkpoint and leaves its earlier ones in place. Moving
  // is fine here, as the loaded checkpoint is not used afterwards.
  return write_checkpoint(paths, new_branch, std::move(from.working_memory), std::move(from.thread_head), source);
}

// Removes from the front of the sorted entries, the oldest stamps first, and returns how many were
// really unlinked. With 5 entries and keep 2 it tries the first 3; if one of them is a sub-folder
// the result is 2.
HostResult<std::size_t> prune_branch(const AgentPaths& paths, const std::string& branch_id, std::size_t keep) {
  if (auto ok = check_ids(paths, branch_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = branch_dir(paths, branch_id);
  // Through a linked branch folder the unlinks below would hit files in the link's target.
  if (auto ok = tree::refuse_link(folder, HostError::Kind::Branching); !ok) return fail(std::move(ok.error()));
  auto entries = tree::sorted_entries(folder);
  if (!entries) return fail(std::move(entries.error()));
  std::size_t removed = 0;
  // The sizes are unsigned, so 2 entries with keep 5 would wrap to a huge count without the
  // comparison. A keep of 0 removes every file.
  const std::size_t excess = entries->size() > keep ? entries->size() - keep : 0;
  // unlink leaves sub-folders in place and removes a link as a link.
  for (std::size_t i = 0; i < excess; ++i)
    if (::unlink((*entries)[i].c_str()) == 0) ++removed;
  return removed;
}

HostResult<void> delete_branch(const AgentPaths& paths, const std::string& branch_id, bool force) {
  if (auto ok = check_ids(paths, branch_id); !ok) return ok;
  // The guard goes by the name alone; CURRENT is neither read nor changed.
  if (branch_id == "main" && !force) return fail(branching_error("refusing to delete `main` without force"));
  auto r = tree::remove_folder(branch_dir(paths, branch_id));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Compares the top-level keys of the two newest working memories, seen from a to b. With a = {x:1,
// y:2} and b = {y:3, z:4}, x is removed, y is changed from 2 to 3 and z is added. A difference
// deep inside a value reports its whole top-level key.
HostResult<BranchDiff> diff_branches(const AgentPaths& paths, const std::string& a, const std::string& b) {
  auto newest = [&](const std::string& id) -> HostResult<Json> {
    auto c = latest_checkpoint(paths, id);
    if (!c) return fail(std::move(c.error()));
    if (!*c) return fail(branching_error(fmt::format("no checkpoint in branch `{}`", id)));
    // Memory that is not an object has no keys to compare and counts as empty, so all keys of the
    // other side show as added or removed.
    return (*c)->working_memory.is_object() ? std::move((*c)->working_memory) : Json::object();
  };
  auto ma = newest(a);
  if (!ma) return fail(std::move(ma.error()));
  auto mb = newest(b);
  if (!mb) return fail(std::move(mb.error()));
  BranchDiff d;
  // Json objects iterate in ascending key order.
  for (const auto& [key, value] : ma->items()) {
    auto other = mb->find(key);
    if (other == mb->end()) d.removed_keys.push_back(key);
    else if (!json_strict_equal(value, *other)) d.changed_keys.push_back({key, value, *other});
  }
  // Shared keys were compared in the first loop, so only those missing from a are left to find.
  for (const auto& [key, value] : mb->items())
    if (!ma->contains(key)) d.added_keys.push_back(key);
  return d;
}

HostResult<std::vector<std::string>> list_branches(const AgentPaths& paths) {
  if (auto ok = check_agent_id(paths); !ok) return fail(std::move(ok.error()));
  auto names = tree::own_folder_names(paths.checkpoints_dir());
  // Forks in progress stage their folders among the branches; these names are dropped so that an
  // unfinished branch is not listed.
  if (names) std::erase_if(*names, [](const std::string& name) { return is_temporary_name(name); });
  return names;
}

// The id need not have a folder yet, since the first write_checkpoint creates it.
HostResult<void> switch_branch(const AgentPaths& paths, const std::string& branch_id) {
  if (auto ok = check_ids(paths, branch_id); !ok) return ok;
  const fsys::path cp = paths.checkpoints_dir();
  if (auto ok = create_folder(cp); !ok) return ok;
  // Written whole through a temporary in the same folder, so a reader does not meet a half-written
  // name.
  return tree::write_whole(cp / "CURRENT", branch_id, cp);
}

HostResult<std::string> current_branch(const AgentPaths& paths) {
  if (auto ok = check_agent_id(paths); !ok) return fail(std::move(ok.error()));
  const fsys::path file = paths.checkpoints_dir() / "CURRENT";
  // Before the first switch there is no CURRENT file, and the agent is on "main".
  if (!names_regular_file(file)) return std::string("main");
  auto text = read_utf8_file(file);
  if (!text) return fail(HostError::io(file, text.error()));
  // Trimming lets a file edited by hand end in a line feed. The name is not checked here; the
  // calls that take a branch id do that.
  return std::string(trim_white_space(*text));
}

}  // namespace branching

}  // namespace nuvro::host
