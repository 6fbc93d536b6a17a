/*
 * Builds the Claude Code command lines, writes a projected concept into the files the tool reads
 * from its working folder, and tests whether a program is installed. Headless runs carry the
 * prompt and ask for the stream that ClaudeStreamMapper reads; interactive ones pass just the
 * model and the session to resume. Workspace preparation rejects bad skill ids first, then gathers
 * the files and hands them over in one call. The server document and the probe also serve the
 * Antigravity vendor.
 */
#include "engine/coding_cli/claude_vendor.hpp"

#include <cerrno>
#include <filesystem>

#include "engine/base/files.hpp"
#include "engine/coding_cli/claude_mapper.hpp"
#include "engine/coding_cli/documents.hpp"
#include "engine/coding_cli/harness.hpp"
#include "engine/coding_cli/workspace.hpp"

namespace nuvro::coding_cli {

namespace {

namespace fs = std::filesystem;

// Tests the same three fields that claude_settings_document writes, so a policy that sets none of
// them adds no settings file. A field added there belongs here too.
bool has_settings(const PolicySnapshot& p) {
  return !p.allowed_tools.empty() || !p.allowed_models.empty() || p.auto_approve_unrestricted;
}

}  // namespace

CliCommand ClaudeVendor::headless_command(const CliRequest& request, const std::string& workdir) const {
  CliCommand c{"claude", {}, workdir, {}, false};
  push_arg(c, "-p");
  push_arg(c, request.prompt);
  // In print mode Claude Code accepts stream-json only together with --verbose. The partial
  // messages arrive as stream_event lines, which the mapper turns into text deltas.
  for (const char* a : {"--output-format", "stream-json", "--verbose", "--include-partial-messages"}) push_arg(c, a);
  if (request.model) {
    push_arg(c, "--model");
    push_arg(c, *request.model);
  }
  if (!request.allowed_tools.empty()) {
    push_arg(c, "--allowed-tools");
    // The names form one argument: Read and Edit become "Read,Edit". With an empty list the flag
    // is left out altogether.
    push_arg(c, join_texts(request.allowed_tools, ","));
  }
  if (request.resume_session) {
    push_arg(c, "--resume");
    push_arg(c, *request.resume_session);
  }
  if (request.project.policy.auto_approve_unrestricted) {
    push_arg(c, "--permission-mode");
    push_arg(c, "acceptEdits");
  }
  return c;
}

CliCommand ClaudeVendor::interactive_command(const CliRequest& request, const std::string& workdir) const {
  CliCommand c{"claude", {}, workdir, {}, true};
  if (request.model) {
    push_arg(c, "--model");
    push_arg(c, *request.model);
  }
  if (request.resume_session) {
    push_arg(c, "--resume");
    push_arg(c, *request.resume_session);
  }
  return c;
}

std::unique_ptr<CliEventMapper> ClaudeVendor::event_mapper() const { return std::make_unique<ClaudeStreamMapper>(); }

// Servers of all toolsets land in one object keyed by name. A server db with command x and
// argument -v gives {"mcpServers":{"db":{"args":["-v"],"command":"x","env":{}}}}.
Json claude_mcp_document(const ConceptProjection& project) {
  Json servers = Json::object();
  for (const auto& t : project.toolsets)
    for (const auto& s : t.mcp_servers) {
      Json entry = Json::object();
      entry["args"] = s.args;
      entry["command"] = s.command;
      // Starts as an object because a default Json is null; a server without variables thus gets
      // {} instead.
      Json env = Json::object();
      for (const auto& [k, v] : s.env) env[k] = v;
      entry["env"] = std::move(env);
      servers[s.name] = std::move(entry);  // a later server of the same name wins
    }
  Json doc = Json::object();
  doc["mcpServers"] = std::move(servers);
  return doc;
}

// Both lists are written even when empty. A policy with just auto-approval gives
// {"autoApproveUnrestricted":true,"permissions":{"allow":[],"models":[]}}.
Json claude_settings_document(const PolicySnapshot& policy) {
  Json permissions = Json::object();
  permissions["allow"] = policy.allowed_tools;
  permissions["models"] = policy.allowed_models;
  Json doc = Json::object();
  doc["autoApproveUnrestricted"] = policy.auto_approve_unrestricted;
  doc["permissions"] = std::move(permissions);
  return doc;
}

asio::awaitable<std::expected<void, ProjectionError>> ClaudeVendor::prepare_workspace(ConceptProjection project,
                                                                                       std::string workdir) const {
  const fs::path root(workdir);
  // Used only to name the refused folder in the error; the paths collected below are relative to
  // root.
  const fs::path skills_dir = root / ".claude" / "skills";
  // Refused before anything is written.
  for (const auto& s : project.skills)
    // A skill id names one folder inside .claude/skills: anything else could write elsewhere.
    if (!is_plain_component(s.id))
      co_return std::unexpected(
          ProjectionError::filesystem(skills_dir.string() + "/" + s.id, std::make_error_code(std::errc::invalid_argument)));

  // Checked together, then written in this order.
  std::vector<OwnedFile> files;
  files.push_back({"CLAUDE.md", render_claude_md(project.persona, project.project_memory, project.skills)});
  for (const auto& s : project.skills) files.push_back({".claude/skills/" + s.id + "/SKILL.md", render_skill_md(s)});
  // Server env values are usually tokens: readable by the owner only.
  if (has_mcp_servers(project)) files.push_back({".mcp.json", json_dump_pretty(claude_mcp_document(project)), 0600});
  if (has_settings(project.policy))
    files.push_back({".claude/settings.local.json", json_dump_pretty(claude_settings_document(project.policy))});
  auto op = write_workspace_files(root, std::move(files));
  co_return co_await std::move(op);
}

// Runs which on the program and takes its exit status as the answer. False can also mean that
// which could not be started or waited for, so it does not prove the program is absent.
asio::awaitable<bool> which_probe(std::string program) {
  LocalIsolator iso;
  // The root folder always exists, so the change of folder cannot make the spawn fail.
  CliCommand cmd{"which", {std::move(program)}, "/", {}, false};
  auto spawn_op = iso.spawn(std::move(cmd), SpawnOptions{false, false});
  auto p = co_await std::move(spawn_op);
  if (!p) co_return false;
  auto exit = co_await (*p)->wait();
  co_return exit && exit->success;
}

// Toolsets without servers do not count, which keeps both vendors from writing a file with an
// empty server list.
bool has_mcp_servers(const ConceptProjection& p) {
  for (const auto& t : p.toolsets)
    if (!t.mcp_servers.empty()) return true;
  return false;
}

asio::awaitable<bool> ClaudeVendor::probe() const {
  auto op = which_probe("claude");
  co_return co_await std::move(op);
}

}  // namespace nuvro::coding_cli
