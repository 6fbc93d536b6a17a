#pragma once
// The files a session's workspace is given (skills, commands, MCP servers, local settings),
// how they are rendered and written below the working folder, and how a sandbox is wired into
// the session options.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent_sdk/errors.hpp"
#include "engine/agent_sdk/options.hpp"
#include "engine/base/json.hpp"

namespace nuvro::agent_sdk {

struct ProjectedSkill {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> tools;
  std::string body;
};

struct ProjectedCommand {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::string body;
};

struct WorkspaceProjection {
  std::vector<ProjectedSkill> skills;
  std::vector<ProjectedCommand> commands;
  std::optional<Json> settings;
  std::map<std::string, McpServerConfig> mcp_servers;
};

struct RenderedFile {
  std::string path;  // relative, forward slashes
  std::string content;
  bool operator==(const RenderedFile&) const = default;
};

// Skills, commands, ".mcp.json" (when a server renders), ".claude/settings.local.json" (when
// settings are given). Skill ids and command names must be plain file names and front-matter
// values must hold no line break: anything else is refused ("invalid request: …").
HarnessResult<std::vector<RenderedFile>> render_workspace(const WorkspaceProjection& projection);

// Writes the rendered files below `cwd` when the options name one, through write_owned_files:
// parent folders are made, no symbolic link below `cwd` is followed, a file in the way that no
// projection wrote fails it before anything is written ("io error: {path}: {reason}"), the JSON
// files are readable by the owner only. A write that fails part way keeps the files before it.
HarnessResult<void> write_workspace(const WorkspaceProjection& projection, const SessionSpec& options);

// Points the options at the sandbox and keeps the agent's own shell and file tools away.
void wire_sandbox_workspace(SessionSpec& options, const std::string& sandbox_id);

}  // namespace nuvro::agent_sdk
