#pragma once
// The host root on disk: where it is, the names of every file and folder in it, creating the
// standard folders, and the folder listings the other host readers share.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/host/error.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

// The root when none is given: NUVRO_HOST_ROOT (valid UTF-8) expanded, else
// HOME (or /tmp) / .nuvro / host. An empty NUVRO_HOST_ROOT gives an empty, relative root.
fsys::path default_root();
// "~" and "~/rest" become HOME (or /tmp when unset or not UTF-8) and HOME / rest; any other
// path, "~user/x" included, is returned as it is.
fsys::path expand_home(const fsys::path& p);

class AgentPaths;

class HostPaths {
 public:
  HostPaths() = default;
  // The root after expand_home.
  static HostPaths make(const fsys::path& root) { return HostPaths(expand_home(root)); }
  // The root as given.
  static HostPaths exact(fsys::path root) { return HostPaths(std::move(root)); }

  const fsys::path& root() const { return root_; }
  fsys::path config_yaml() const { return root_ / "config.yaml"; }
  fsys::path agents_md() const { return root_ / "AGENTS.md"; }
  fsys::path agents_dir() const { return root_ / "agents"; }
  fsys::path channels_dir() const { return root_ / "channels"; }
  fsys::path crons_dir() const { return root_ / "crons"; }
  fsys::path tools_dir() const { return root_ / "tools"; }
  fsys::path registry_dir() const { return root_ / "registry"; }
  fsys::path evals_dir() const { return root_ / "evals"; }
  fsys::path mcp_dir() const { return root_ / "mcp"; }
  fsys::path events_jsonl() const { return root_ / "events.jsonl"; }
  AgentPaths agent(std::string agent_id) const;

  // Creates the root, agents, channels, crons, tools and registry, in that order; the first
  // failure is Io for that folder (those before it stay).
  HostResult<void> ensure() const;
  // The names of the folders in agents_dir (their own type: a link is not one), skipping
  // dot-names and names that are not UTF-8, in byte order. Never fails: a missing or
  // unreadable folder lists as empty.
  std::vector<std::string> list_agent_ids() const;

  bool operator==(const HostPaths&) const = default;

 private:
  explicit HostPaths(fsys::path root) : root_(std::move(root)) {}
  fsys::path root_;
};

class AgentPaths {
 public:
  AgentPaths() = default;
  // Both stored as given: no "~" expansion and no check of the id (see ensure).
  AgentPaths(fsys::path root, std::string agent_id) : root_(std::move(root)), agent_id_(std::move(agent_id)) {}

  const fsys::path& root() const { return root_; }
  const std::string& agent_id() const { return agent_id_; }
  fsys::path dir() const { return root_ / "agents" / agent_id_; }
  fsys::path agent_yaml() const { return dir() / "agent.yaml"; }
  fsys::path soul_md() const { return dir() / "SOUL.md"; }
  fsys::path user_md() const { return dir() / "USER.md"; }
  fsys::path rules_md() const { return dir() / "RULES.md"; }
  fsys::path memory_md() const { return dir() / "MEMORY.md"; }
  fsys::path skills_dir() const { return dir() / "skills"; }
  fsys::path hooks_dir() const { return dir() / "hooks"; }
  fsys::path state_dir() const { return dir() / "state"; }
  fsys::path threads_dir() const { return dir() / "state" / "threads"; }
  fsys::path checkpoints_dir() const { return dir() / "state" / "checkpoints"; }
  fsys::path memory_db() const { return dir() / "state" / "memory.db"; }

  // Creates dir, skills, hooks, state, state/threads and state/checkpoints. An id that is not
  // one plain path component (empty, ".", "..", or holding "/" or NUL) would put the folders
  // elsewhere: AgentSpec "invalid agent id `{}`", nothing created.
  HostResult<void> ensure() const;

  bool operator==(const AgentPaths&) const = default;

 private:
  fsys::path root_;
  std::string agent_id_;
};

// Io "path contains a NUL byte" for a path the system calls would cut short.
HostResult<void> check_path(const fsys::path& p);
// True when a relative text joined below a folder stays inside it: not absolute, no NUL and no
// ".." part ("/" may add levels).
bool stays_below(std::string_view relative);
// Creates the folder with its parents (0777 less the umask); an existing folder is fine.
HostResult<void> create_folder(const fsys::path& p);
// True when the path names a regular file, links followed; false for a path holding NUL.
bool names_regular_file(const fsys::path& p);
// True when the path names a folder, links followed; false for a path holding NUL.
bool names_folder(const fsys::path& p);

// The largest hand-edited host document read (agent files, config.yaml, schedules, server
// descriptions, suites): NUVRO_HOST_DOCUMENT_MAX_BYTES, a count of bytes, else 4 MiB.
inline constexpr std::size_t kDocumentMaxBytes = std::size_t{4} << 20;
std::size_t document_max_bytes();
// A host document read whole as UTF-8 text, refused past document_max_bytes(); Io with the path.
HostResult<std::string> read_document(const fsys::path& p);
// The regular files (links followed) directly in `folder` named *.yaml or *.yml, in listing
// order: a named pipe or a folder there is passed by, so it can neither block nor fail the
// read. No folder at the path: none; a folder that cannot be listed: Io with its path.
HostResult<std::vector<fsys::path>> yaml_files(const fsys::path& folder);

// Folder listings over an opened listing, in the system's order; unreadable entries are left
// out (a listing that fails part way ends there).
namespace fs {

struct Entry {
  fsys::path path;
  std::string name;  // the entry's file name, as the system gives it
  fsys::file_type type = fsys::file_type::unknown;  // its own type (links not followed)
};

// The full path of every entry.
std::vector<fsys::path> entry_paths(fsys::directory_iterator listing);
// Entries whose name has the extension "json" exactly (the text after the last ".", where a
// lone leading "." and ".." give none).
std::vector<fsys::path> json_paths(fsys::directory_iterator listing);
std::vector<Entry> json_entries(fsys::directory_iterator listing);
// Names of the entries that are folders by their own type, skipping names that are not UTF-8
// and names that begin with ".".
std::vector<std::string> subfolder_names(fsys::directory_iterator listing);
// The extension test of json_paths.
bool has_extension(std::string_view name, std::string_view ext);

}  // namespace fs

}  // namespace nuvro::host
