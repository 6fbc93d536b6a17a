/*
 * Keeps an agent's skill folders on disk: scaffolds and validates them, picks skills for a
 * message, and moves proposed text into SKILL.md while older versions are kept. Calls that take an
 * AgentPaths check the ids before joining them into a path, then use the tree helpers to list,
 * write and remove. write_proposal stages text under .proposed, while promote_proposal works from
 * the proposal object it is given, copies the current SKILL.md into .history, prunes there and
 * then replaces the file. revert_skill reads the last of those copies back. Nothing is remembered
 * between calls, so the folders themselves are the shared state.
 */
#include "engine/host/skills_curation.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/clock.hpp"
#include "engine/base/file_replace.hpp"
#include "engine/base/files.hpp"
#include "engine/base/folder_lock.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml_writer.hpp"
#include "engine/host/markdown.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

// The id becomes one folder name below the skills directory, so this check has to run before the
// id is joined to a path.
HostResult<void> check_skill_id(std::string_view skill_id) {
  if (!is_plain_component(skill_id)) return fail(HostError::skill(std::string(skill_id), "not a plain folder name"));
  return {};
}

HostResult<void> check_agent_id(const AgentPaths& paths) {
  if (!is_plain_component(paths.agent_id()))
    return fail(HostError::agent_spec(fmt::format("invalid agent id `{}`", paths.agent_id())));
  return {};
}

namespace tree {

namespace {

// Uses the error_code constructor so that an unreadable folder comes back as an Io error naming it
// instead of an exception.
HostResult<fsys::directory_iterator> open_listing(const fsys::path& folder) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return fail(HostError::io(folder, ec.message()));
  return it;
}

}  // namespace

HostResult<std::vector<fsys::path>> sorted_entries(const fsys::path& folder) {
  // Tested before opening, so a .history or skills folder that was never created gives an empty
  // list and not an Io error.
  if (!names_folder(folder)) return std::vector<fsys::path>{};
  auto it = open_listing(folder);
  if (!it) return fail(std::move(it.error()));
  auto out = fs::entry_paths(std::move(*it));
  std::sort(out.begin(), out.end());
  return out;
}

HostResult<std::vector<std::string>> own_folder_names(const fsys::path& folder) {
  if (!names_folder(folder)) return std::vector<std::string>{};
  auto it = open_listing(folder);
  if (!it) return fail(std::move(it.error()));
  std::vector<std::string> out;
  std::error_code ec;
  for (auto e = std::move(*it); e != fsys::directory_iterator(); e.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a folder is left out even though its
    // target is one. An entry whose status cannot be read is skipped and does not fail the
    // listing.
    const auto st = e->symlink_status(sec);
    if (sec || st.type() != fsys::file_type::directory) continue;
    std::string name = e->path().filename().native();
    if (is_valid_utf8(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

HostResult<void> write_whole(const fsys::path& target, std::string_view text, const fsys::path& staging) {
  if (auto ok = check_path(target); !ok) return ok;
  // An empty staging path stands for the current folder. The clean-up after it is best effort: its
  // result is dropped, and the write goes ahead either way.
  const fsys::path folder = staging.empty() ? fsys::path(".") : staging;
  (void)remove_stale_temporaries(folder, target);
  if (auto ec = replace_file_staged(target, text, folder)) return fail(HostError::io(target, ec.message()));
  return {};
}

HostResult<std::uint64_t> write_numbered(const fsys::path& folder, std::uint64_t ms, std::string_view ext,
                                         const std::function<HostResult<std::string>(std::uint64_t)>& text_of,
                                         const fsys::path& staging) {
  (void)remove_stale_temporaries(staging);
  // Each round scans again, builds the text for that round's number and tries to claim the name.
  // If 1000 is free in the scan but taken before the claim, the next round starts from 1001, so
  // the loop moves forward. text_of can therefore run more than once and must not count on its
  // first number being the final one.
  for (;;) {
    const std::uint64_t n = next_free_ms(folder, ms, ext);
    const fsys::path target = folder / (std::to_string(n) + std::string(ext));
    if (auto ok = check_path(target); !ok) return fail(std::move(ok.error()));
    auto text = text_of(n);
    if (!text) return fail(std::move(text.error()));
    // A link refuses a name that another writer took since the scan; a rename would replace it.
    const auto ec = create_file_whole_staged(target, *text, staging);
    if (!ec) return n;
    // Only a taken name is worth another round; any other failure would repeat, so it is returned
    // with the path that was tried.
    if (ec != std::errc::file_exists) return fail(HostError::io(target, ec.message()));
    ms = n + 1;
  }
}

HostResult<bool> remove_folder(const fsys::path& folder) {
  if (auto ok = check_path(folder); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  const auto own = fsys::symlink_status(folder, ec);
  // is_directory follows links while `own` does not, so a link to a folder passes here and is told
  // apart below. A plain file, a dangling link or a missing path returns false, meaning nothing
  // was removed.
  if (ec || !fsys::is_directory(folder, ec)) return false;
  // A link is removed as a link: never what it points to.
  if (own.type() == fsys::file_type::symlink) {
    if (::unlink(folder.c_str()) != 0) return fail(HostError::io(folder, std::error_code(errno, std::system_category()).message()));
    return true;
  }
  // remove_all does not follow links it meets inside the folder; it deletes the links themselves.
  fsys::remove_all(folder, ec);
  if (ec) return fail(HostError::io(folder, ec.message()));
  return true;
}

// Works in two passes: the scan lifts `ms` above the numbered names, then the probe below confirms
// that the exact name is absent. With `ms` 1000 and entries 998.md and 1003.md, the scan gives
// 1004. The result is only a candidate, since another writer can take it before it is used;
// write_numbered handles that case.
std::uint64_t next_free_ms(const fsys::path& folder, std::uint64_t ms, std::string_view ext) {
  // Past every numbered entry, not only the taken name: once the oldest were pruned, a copy of
  // the same millisecond would take the freed name, sort first and be pruned next.
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The size test also drops a name that is nothing but the extension, which would leave an
    // empty stem.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    const std::string_view stem(name.data(), name.size() - ext.size());
    std::uint64_t n = 0;
    const auto [p, err] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
    // The whole stem must be digits that fit in 64 bits, so names such as 12a.md do not affect the
    // numbering.
    if (err == std::errc() && p == stem.data() + stem.size() && n >= ms) ms = n + 1;
  }
  // Still needed after the scan, which ends early when the folder cannot be read and cannot see
  // names added since. The link's own status is used, so a dangling link counts as taken.
  for (;; ++ms) {
    auto st = fsys::symlink_status(folder / (std::to_string(ms) + std::string(ext)), ec);
    if (st.type() == fsys::file_type::not_found) return ms;
  }
}

// Looks at the folder's own type, so a missing folder passes and can be created afterwards. It
// must run before pruning, because unlinking through a linked folder would delete files somewhere
// else.
HostResult<void> refuse_link(const fsys::path& folder, HostError::Kind kind) {
  std::error_code ec;
  if (fsys::is_symlink(fsys::symlink_status(folder, ec)))
    return fail(HostError::message(kind, fmt::format("refusing to prune `{}` through a symbolic link", folder.native())));
  return {};
}

}  // namespace tree

namespace {

// An empty list writes no key at all, not an empty value. The items are quoted where YAML needs it
// but the key is written as given, so it must be a plain word.
void put_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& item : items) out += "  - " + yaml::string_scalar_text(item) + "\n";
}

// Reads `p` but names `report` in every error, so the caller sees the file it was trying to
// produce. Promotion reports the history copy being made, and revert reports SKILL.md.
HostResult<std::string> read_bytes(const fsys::path& p, const fsys::path& report) {
  if (auto ok = check_path(p); !ok) return fail(HostError::io(report, ok.error().text()));
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(HostError::io(report, std::error_code(errno, std::system_category()).message()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(HostError::io(report, "read failed"));
  return text;
}

// The agent id is checked first, so when both ids are bad the agent error is the one returned.
HostResult<void> check_ids(const AgentPaths& paths, std::string_view skill_id) {
  if (auto ok = check_agent_id(paths); !ok) return ok;
  return check_skill_id(skill_id);
}

}  // namespace

// Only the name, priority, lists, rationale and body reach the file; agent_id, skill_id and
// success_rate are left out. std::to_string widens the 8-bit priority to an integer, so 5 is
// written as the digit 5 and not as a character. The body is copied unescaped after the closing
// marker and gets a final newline only if it lacks one.
std::string SkillProposal::to_markdown() const {
  std::string out = "---\nname: " + yaml::string_scalar_text(name) + "\npriority: " + std::to_string(priority) + "\n";
  put_list(out, "keywords", keywords);
  put_list(out, "tool_overlay", tool_overlay);
  if (rationale) out += "rationale: " + yaml::string_scalar_text(*rationale) + "\n";
  out += "---\n";
  out += body;
  if (!body.ends_with('\n')) out += '\n';
  return out;
}

namespace skills {

HostResult<fsys::path> scaffold_skill(const AgentPaths& paths, const std::string& skill_id, const std::string& name,
                                      std::uint8_t priority, const std::vector<std::string>& keywords) {
  if (auto ok = check_ids(paths, skill_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = paths.skills_dir() / skill_id;
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  const fsys::path file = folder / "SKILL.md";
  auto exists = [&] { return fail(HostError::skill(skill_id, fmt::format("{} already exists", file.native()))); };
  std::error_code ec;
  // An early answer for the usual case, looking at the name itself so that a dangling link also
  // counts as existing. If the status cannot be read, the creation below decides.
  if (fsys::symlink_status(file, ec).type() != fsys::file_type::not_found && !ec) return exists();
  std::string text = "---\nname: " + yaml::string_scalar_text(name) + "\npriority: " + std::to_string(priority) + "\n";
  put_list(text, "keywords", keywords);
  text += "---\nDescribe this skill.\n";
  if (auto e = create_file_whole(file, text)) {
    // Another writer may have created the file after the early check; the caller gets the same
    // error in both cases.
    if (e == std::errc::file_exists) return exists();
    return fail(HostError::io(file, e.message()));
  }
  return file;
}

// A broken skill does not fail the call: its problems go into its own report, and the reports
// follow the sorted folder order. Only a bad agent id or an unreadable skills folder returns an
// error.
HostResult<std::vector<SkillValidationReport>> validate_skills(const AgentPaths& paths) {
  if (auto ok = check_agent_id(paths); !ok) return fail(std::move(ok.error()));
  const fsys::path root = paths.skills_dir();
  auto entries = tree::sorted_entries(root);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<SkillValidationReport> out;
  for (const auto& entry : *entries) {
    std::string id = entry.filename().native();
    // Skipping dot-names keeps .proposed from being reported as a skill.
    if (id.starts_with('.') || !is_valid_utf8(id) || !names_folder(entry)) continue;
    SkillValidationReport report{id, entry / "SKILL.md", {}, {}};
    if (!names_regular_file(report.path)) {
      report.errors.push_back(fmt::format("missing SKILL.md at {}", report.path.native()));
    } else if (auto doc = MarkdownDoc::read(report.path); !doc) {
      report.errors.push_back(doc.error().display());
    } else {
      // The file was read, so these are warnings and the report still counts as ok. One file can
      // earn both.
      if (doc->frontmatter.empty()) report.warnings.push_back("no YAML frontmatter");
      if (trim_white_space(doc->body).empty()) report.warnings.push_back("empty body \u2014 no instruction fragment");
    }
    out.push_back(std::move(report));
  }
  return out;
}

// A skill is chosen when any of its keywords occurs in the message, both lowered first. It is a
// substring test, not a word test, so the keyword "git" also hits "digital". A skill without
// keywords is never chosen.
std::vector<SkillDefinition> select_skills_for(const std::vector<SkillDefinition>& skills, std::string_view message) {
  const std::string text = lower_full(message);
  std::vector<SkillDefinition> out;
  for (const auto& skill : skills) {
    const bool hit = std::any_of(skill.keywords.begin(), skill.keywords.end(),
                                 [&](const std::string& k) { return text.find(lower_full(k)) != std::string::npos; });
    if (hit) out.push_back(skill);
  }
  // Higher priority comes first, and ids in ascending order break ties: priority 9 precedes 5, and
  // at equal priority "a" precedes "b".
  std::stable_sort(out.begin(), out.end(), [](const SkillDefinition& a, const SkillDefinition& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.id < b.id;
  });
  return out;
}

}  // namespace skills

namespace curator {

// The copies are named by decimal milliseconds, so path order is time order while the numbers have
// the same count of digits.
HostResult<std::vector<fsys::path>> list_history(const AgentPaths& paths, const std::string& skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return fail(std::move(ok.error()));
  return tree::sorted_entries(paths.skills_dir() / skill_id / ".history");
}

// Writes the last history entry over SKILL.md and leaves that entry in place, so a second revert
// restores the same text. The text being replaced is not added to the history. An empty history
// returns an empty optional and writes nothing.
HostResult<std::optional<fsys::path>> revert_skill(const AgentPaths& paths, const std::string& skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = paths.skills_dir() / skill_id;
  auto entries = tree::sorted_entries(folder / ".history");
  if (!entries) return fail(std::move(entries.error()));
  if (entries->empty()) return std::optional<fsys::path>{};
  // One folder: path order is file-name order.
  const fsys::path target = folder / "SKILL.md";
  auto text = read_bytes(entries->back(), target);
  if (!text) return fail(std::move(text.error()));
  if (auto ok = tree::write_whole(target, *text, folder); !ok) return fail(std::move(ok.error()));
  return std::optional<fsys::path>{target};
}

HostResult<std::vector<std::string>> list_proposals(const AgentPaths& paths) {
  if (auto ok = check_agent_id(paths); !ok) return fail(std::move(ok.error()));
  return tree::own_folder_names(paths.skills_dir() / ".proposed");
}

// One proposal is kept per skill id: writing again replaces the earlier text.
HostResult<fsys::path> write_proposal(const AgentPaths& paths, const SkillProposal& proposal) {
  if (auto ok = check_ids(paths, proposal.skill_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = paths.skills_dir() / ".proposed" / proposal.skill_id;
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  const fsys::path file = folder / "SKILL.md";
  if (auto ok = tree::write_whole(file, proposal.to_markdown(), folder); !ok) return fail(std::move(ok.error()));
  return file;
}

HostResult<bool> reject_proposal(const AgentPaths& paths, const std::string& skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return fail(std::move(ok.error()));
  return tree::remove_folder(paths.skills_dir() / ".proposed" / skill_id);
}

// The order is lock, copy, prune, write. An error before the last step leaves SKILL.md as it was.
// The staged folder under .proposed is not touched, so clearing it is a separate reject_proposal
// call.
HostResult<fsys::path> promote_proposal(const AgentPaths& paths, const SkillProposal& proposal,
                                        std::size_t history_limit, const std::function<bool()>& stop) {
  if (auto ok = check_ids(paths, proposal.skill_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = paths.skills_dir() / proposal.skill_id;
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  // Two promotions of one skill take turns from the copy to the write, so that neither copies
  // the version the other is about to replace: each replaced version reaches the history once.
  FolderLock lock;
  if (auto ec = lock.take(folder, stop)) return fail(HostError::io(folder, ec.message()));
  const fsys::path target = folder / "SKILL.md";
  // A first promotion finds no SKILL.md, so there is nothing to copy and no .history is created.
  if (names_regular_file(target)) {
    const fsys::path history = folder / ".history";
    if (auto ok = tree::refuse_link(history, HostError::Kind::Curator); !ok) return fail(std::move(ok.error()));
    if (auto ok = create_folder(history); !ok) return fail(std::move(ok.error()));
    // A copy of the same millisecond takes the next free name rather than replacing one.
    auto copied = tree::write_numbered(
        history, now_ms(), ".md",
        [&](std::uint64_t n) { return read_bytes(target, history / (std::to_string(n) + ".md")); }, folder);
    // Stopping here means a version that could not be copied is not overwritten. The copy is
    // staged in the skill folder, not in .history, where a temporary would be listed and counted
    // against the limit.
    if (!copied) return fail(std::move(copied.error()));
    auto entries = tree::sorted_entries(history);
    if (!entries) return fail(std::move(entries.error()));
    // The comparison keeps the unsigned subtraction from wrapping. With 12 entries and a limit of
    // 10 the first 2 go; a limit of 0 removes even the copy just made.
    const std::size_t excess = entries->size() > history_limit ? entries->size() - history_limit : 0;
    for (std::size_t i = 0; i < excess; ++i) ::unlink((*entries)[i].c_str());
  }
  if (auto ok = tree::write_whole(target, proposal.to_markdown(), folder); !ok) return fail(std::move(ok.error()));
  return target;
}

}  // namespace curator

}  // namespace nuvro::host
