/*
 * Works out where the host keeps its folders, creates them, and lists and reads the files inside.
 * Folder creation goes through one function that rejects NUL bytes and confirms that a folder
 * really is there afterwards. The names_ queries answer false on an error, whereas document reads
 * and the YAML listing hand errors back. The listing helpers take iterators that are already open,
 * so failing to open a folder is the caller's case, while a failure part way merely ends the list.
 */
#include "engine/host/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/env.hpp"
#include "engine/base/files.hpp"
#include "engine/base/text.hpp"

namespace nuvro::host {

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

fsys::path home() { return fsys::path(utf8_env("HOME").value_or("/tmp")); }

}  // namespace

// Only a lone "~" or a leading "~/" is expanded; "~name/x" comes back unchanged.
fsys::path expand_home(const fsys::path& p) {
  const std::string& text = p.native();
  if (text == "~") return home();
  // Both characters are removed before joining. For "~/a" the right side is "a"; with "/a" it
  // would be an absolute path and replace the home folder.
  if (text.size() > 1 && text.starts_with("~/")) return home() / text.substr(2);
  return p;
}

fsys::path default_root() {
  if (auto root = utf8_env("NUVRO_HOST_ROOT")) return expand_home(fsys::path(*root));
  return home() / ".nuvro" / "host";
}

AgentPaths HostPaths::agent(std::string agent_id) const { return AgentPaths(root_, std::move(agent_id)); }

// System calls stop at the first NUL, so a path holding one would reach a different file from the
// one its text names. Call this before touching the file system.
HostResult<void> check_path(const fsys::path& p) {
  if (path_has_nul(p)) return fail(HostError::io(p, "path contains a NUL byte"));
  return {};
}

HostResult<void> create_folder(const fsys::path& p) {
  if (auto ok = check_path(p); !ok) return ok;
  // The empty root names the current folder, which exists.
  if (p.empty()) return {};
  std::error_code ec;
  // Missing parents are made as well, and a folder that already exists is no error, so the ensure
  // functions can be repeated.
  fsys::create_directories(p, ec);
  if (ec) return fail(HostError::io(p, ec.message()));
  // create_directories accepts an existing path of another type on some systems.
  if (!fsys::is_directory(p, ec)) return fail(HostError::io(p, std::make_error_code(std::errc::not_a_directory).message()));
  return {};
}

// Links are followed. A missing file and one whose status cannot be read both give false.
bool names_regular_file(const fsys::path& p) {
  if (path_has_nul(p)) return false;
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

bool names_folder(const fsys::path& p) {
  if (path_has_nul(p)) return false;
  std::error_code ec;
  // An empty path stands for the current folder, in agreement with create_folder.
  return fsys::is_directory(p.empty() ? fsys::path(".") : p, ec);
}

HostResult<void> HostPaths::ensure() const {
  // The first failure ends the loop, and folders made before it stay.
  for (const fsys::path& p : {root_, agents_dir(), channels_dir(), crons_dir(), tools_dir(), registry_dir()}) {
    if (auto ok = create_folder(p); !ok) return ok;
  }
  return {};
}

std::vector<std::string> HostPaths::list_agent_ids() const {
  const fsys::path dir = agents_dir();
  // A missing or unreadable agents folder gives an empty list, which callers cannot tell from a
  // host without agents.
  if (!names_folder(dir)) return {};
  std::error_code ec;
  fsys::directory_iterator listing(dir, ec);
  if (ec) return {};
  std::vector<std::string> ids = fs::subfolder_names(std::move(listing));
  std::sort(ids.begin(), ids.end());
  return ids;
}

HostResult<void> AgentPaths::ensure() const {
  // The id is checked first, so a refused one leaves no folders behind.
  if (!is_plain_component(agent_id_)) return fail(HostError::agent_spec(fmt::format("invalid agent id `{}`", agent_id_)));
  for (const fsys::path& p : {dir(), skills_dir(), hooks_dir(), state_dir(), threads_dir(), checkpoints_dir()}) {
    if (auto ok = create_folder(p); !ok) return ok;
  }
  return {};
}

std::size_t document_max_bytes() { return env_byte_count("NUVRO_HOST_DOCUMENT_MAX_BYTES", kDocumentMaxBytes); }

HostResult<std::string> read_document(const fsys::path& p) {
  auto text = read_utf8_file(p, document_max_bytes());
  if (!text) return fail(HostError::io(p, std::move(text.error())));
  return std::move(*text);
}

HostResult<std::vector<fsys::path>> yaml_files(const fsys::path& folder) {
  if (!names_folder(folder)) return std::vector<fsys::path>{};
  std::error_code ec;
  fsys::directory_iterator listing(folder, ec);
  // A folder that exists but cannot be opened is an error, unlike a missing one, which counts as
  // having no files.
  if (ec) return fail(HostError::io(folder, ec.message()));
  std::vector<fsys::path> out = fs::entry_paths(std::move(listing));
  // The name alone is not enough: a folder called "x.yaml" or a dangling link is removed too,
  // while a link to a regular file stays.
  std::erase_if(out, [](const fsys::path& file) {
    const std::string name = file.filename().native();
    return (!fs::has_extension(name, "yaml") && !fs::has_extension(name, "yml")) || !names_regular_file(file);
  });
  return out;
}

// Judges the text alone, without asking the file system. An empty text passes.
bool stays_below(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    // Whole components are compared, so "a..b/c" passes. In "a/../b" the second round takes the
    // bytes from 2 to 4, finds ".." and refuses, even though the path would end up below its
    // start.
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace fs {

namespace {

// Calls `visit(entry)` for every entry the listing yields, stopping where it fails.
template <class Visit>
void each_entry(fsys::directory_iterator listing, Visit&& visit) {
  std::error_code ec;
  // The error-code form of increment is used because `++` would throw. Entries visited before a
  // failure are kept by the callers.
  for (auto it = std::move(listing); it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    visit(*it);
  }
}

}  // namespace

// `ext` is given without its dot and compared exactly, case included. "a.b.json" has the extension
// "json", while ".json" has none because its only dot comes first.
bool has_extension(std::string_view name, std::string_view ext) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == ext;
}

std::vector<fsys::path> entry_paths(fsys::directory_iterator listing) {
  std::vector<fsys::path> out;
  each_entry(std::move(listing), [&](const fsys::directory_entry& e) { out.push_back(e.path()); });
  return out;
}

std::vector<Entry> json_entries(fsys::directory_iterator listing) {
  std::vector<Entry> out;
  each_entry(std::move(listing), [&](const fsys::directory_entry& e) {
    std::string name = e.path().filename().native();
    if (!has_extension(name, "json")) return;
    std::error_code ec;
    // A link is reported as a link, not as its target. If the status cannot be read, the entry is
    // still listed, with an unknown type, so the caller can decide.
    const fsys::file_status st = e.symlink_status(ec);
    out.push_back({e.path(), std::move(name), ec ? fsys::file_type::unknown : st.type()});
  });
  return out;
}

std::vector<fsys::path> json_paths(fsys::directory_iterator listing) {
  std::vector<fsys::path> out;
  for (auto& e : json_entries(std::move(listing))) out.push_back(std::move(e.path));
  return out;
}

std::vector<std::string> subfolder_names(fsys::directory_iterator listing) {
  std::vector<std::string> out;
  each_entry(std::move(listing), [&](const fsys::directory_entry& e) {
    std::error_code ec;
    // The link itself is examined here too, so a link to a folder is left out.
    const fsys::file_status st = e.symlink_status(ec);
    if (ec || st.type() != fsys::file_type::directory) return;
    std::string name = e.path().filename().native();
    // Hidden folders are left out, as are names that are not UTF-8 and could not be handled as
    // text ids.
    if (name.starts_with('.') || !is_valid_utf8(name)) return;
    out.push_back(std::move(name));
  });
  return out;
}

}  // namespace fs

}  // namespace nuvro::host
