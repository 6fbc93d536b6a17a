/*
 * Renders a session's projected skills, commands, servers and settings as files and writes them
 * below the working folder. render_workspace touches no disk: it checks the names and values and
 * returns paths with contents. write_workspace runs it to the end first, so refused input leaves
 * the folder as it was, then adds file modes and passes the list to write_owned_files.
 * wire_sandbox_workspace is separate from both and edits session options alone.
 */
#include "engine/agent_sdk/workspace.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "engine/base/files.hpp"
#include "engine/base/owned_files.hpp"

namespace nuvro::agent_sdk {

namespace {

bool has_line_break(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// Front-matter values go out unquoted, so a line break would add keys of its own.
HarnessResult<void> check_value(std::string_view what, std::string_view v) {
  if (has_line_break(v)) return std::unexpected(HarnessError::invalid_request(std::string(what) + " must not contain a line break"));
  return {};
}

// An absent value passes, since no front-matter line is written from it.
HarnessResult<void> check_values(std::string_view what, const std::optional<std::string>& v) {
  return v ? check_value(what, *v) : HarnessResult<void>{};
}

HarnessResult<void> check_tools(const std::vector<std::string>& tools) {
  for (const std::string& t : tools)
    if (auto ok = check_value("tool name", t); !ok) return ok;
  return {};
}

// The name becomes part of a path, so it must be a single plain component. Line breaks are checked
// too because a skill id also serves as the front-matter name when the skill has none.
HarnessResult<void> check_file_name(std::string_view what, const std::string& name) {
  if (!is_plain_component(name))
    return std::unexpected(HarnessError::invalid_request(std::string(what) + " is not a plain file name: " + name));
  return check_value(what, name);
}

// An empty list writes nothing, not even the key. With one tool, Read, the output is
// "allowed-tools:" followed by the line "  - Read".
void append_tools(std::string& out, const std::vector<std::string>& tools) {
  if (tools.empty()) return;
  out += "allowed-tools:\n";
  for (const std::string& t : tools) out.append("  - ").append(t).append("\n");
}

// Makes the file end in a newline without doubling one already there; an empty body becomes a
// single newline.
void append_body(std::string& out, const std::string& body) {
  out += body;
  if (body.empty() || body.back() != '\n') out += '\n';
}

// Gives the server's entry for .mcp.json, or nullopt for an in-process server, which has no
// command or URL to write down.
std::optional<Json> render_server(const McpServerConfig& s) {
  using T = McpServerConfig::Transport;
  switch (s.transport) {
    case T::Stdio: return Json{{"command", s.command}, {"args", s.args}, {"env", s.env}};
    case T::Http: return Json{{"type", "http"}, {"url", s.url}, {"headers", s.headers}};
    case T::Sse: return Json{{"type", "sse"}, {"url", s.url}, {"headers", s.headers}};
    case T::InProcess: return std::nullopt;
  }
  return std::nullopt;
}

// The length test must come first: for a shorter path the subtraction would wrap and substr would
// throw.
bool is_json_file(std::string_view path) { return path.size() >= 5 && path.substr(path.size() - 5) == ".json"; }

void append_once(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

}  // namespace

HarnessResult<std::vector<RenderedFile>> render_workspace(const WorkspaceProjection& p) {
  std::vector<RenderedFile> out;
  for (const ProjectedSkill& s : p.skills) {
    if (auto ok = check_file_name("skill id", s.id); !ok) return std::unexpected(ok.error());
    // All three checks run while the list is built; the loop then reports the first failure in
    // list order.
    for (auto ok : {check_values("skill name", s.name), check_values("skill description", s.description),
                    check_tools(s.tools)})
      if (!ok) return std::unexpected(ok.error());
    // A skill always gets front matter, because its name line can fall back to the id.
    std::string c = "---\nname: " + s.name.value_or(s.id) + "\n";
    if (s.description) c += "description: " + *s.description + "\n";
    append_tools(c, s.tools);
    c += "---\n\n";
    append_body(c, s.body);
    out.push_back({".claude/skills/" + s.id + "/SKILL.md", std::move(c)});
  }
  for (const ProjectedCommand& cmd : p.commands) {
    if (auto ok = check_file_name("command name", cmd.name); !ok) return std::unexpected(ok.error());
    for (auto ok : {check_values("command description", cmd.description), check_values("command model", cmd.model),
                    check_tools(cmd.tools)})
      if (!ok) return std::unexpected(ok.error());
    std::string c;
    // Unlike a skill, a command with no description, model or tools gets no front matter, and its
    // file is just the body.
    if (cmd.description || cmd.model || !cmd.tools.empty()) {
      c += "---\n";
      if (cmd.description) c += "description: " + *cmd.description + "\n";
      if (cmd.model) c += "model: " + *cmd.model + "\n";
      append_tools(c, cmd.tools);
      c += "---\n\n";
    }
    append_body(c, cmd.body);
    out.push_back({".claude/commands/" + cmd.name + ".md", std::move(c)});
  }
  Json servers = Json::object();
  for (const auto& [name, server] : p.mcp_servers)
    if (auto entry = render_server(server)) servers[name] = std::move(*entry);
  // Servers that rendered to nothing were left out above, so a projection with in-process servers
  // alone produces no .mcp.json.
  if (!servers.empty()) out.push_back({".mcp.json", Json{{"mcpServers", std::move(servers)}}.dump(2)});
  if (p.settings) out.push_back({".claude/settings.local.json", p.settings->dump(2)});
  return out;
}

HarnessResult<void> write_workspace(const WorkspaceProjection& projection, const SessionSpec& options) {
  // Without a working folder this succeeds before rendering, so the projection is not validated
  // either.
  if (!options.cwd) return {};
  HarnessResult<std::vector<RenderedFile>> files = render_workspace(projection);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return {};
  // System calls take a path as a C string and would stop at the NUL, naming a different folder.
  if (path_has_nul(*options.cwd)) return std::unexpected(HarnessError::io("path contains a NUL byte"));
  std::vector<OwnedFile> owned;
  owned.reserve(files->size());
  // The JSON files may hold tokens: readable by the owner only.
  for (RenderedFile& f : *files) {
    // Skill and command paths end in .md, so 0600 falls on .mcp.json and
    // .claude/settings.local.json.
    const unsigned mode = is_json_file(f.path) ? 0600 : 0666;
    owned.push_back({std::move(f.path), std::move(f.content), mode});
  }
  auto written = write_owned_files(*options.cwd, owned);
  if (!written) return std::unexpected(HarnessError::io(written.error().path.string() + ": " + written.error().reason()));
  return {};
}

// Repeating the call replaces the id but adds no second copy of a tool name.
void wire_sandbox_workspace(SessionSpec& options, const std::string& sandbox_id) {
  options.sandbox_workspace_id = sandbox_id;
  for (std::string_view t : {"Bash", "Write", "Edit"}) append_once(options.disallowed_tools, t);
  append_once(options.allowed_tools, "mcp__nuvro__run_in_sandbox");
}

}  // namespace nuvro::agent_sdk
