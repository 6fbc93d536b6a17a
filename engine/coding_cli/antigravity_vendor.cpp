/*
 * Builds the Antigravity command lines, writes the tool's instruction and server files into a
 * workspace, and turns its output lines into events. Program, flag and file names come from the
 * const settings_, so the vendor keeps nothing between runs. The mapper holds no state either:
 * each line is parsed and mapped alone. The server document and the probe are shared with the
 * Claude vendor.
 */
#include "engine/coding_cli/antigravity_vendor.hpp"

#include <filesystem>

#include "engine/base/text.hpp"
#include "engine/coding_cli/claude_vendor.hpp"
#include "engine/coding_cli/documents.hpp"
#include "engine/coding_cli/harness.hpp"
#include "engine/coding_cli/json_members.hpp"
#include "engine/coding_cli/workspace.hpp"

namespace nuvro::coding_cli {

namespace {

namespace fs = std::filesystem;

CliEvent raw(Json payload) { return event::RawVendorEvent{VendorKind::Kind::Antigravity, std::move(payload)}; }

// /stats/KEY when it exists (whatever it holds), else the top-level KEY.
std::uint64_t token_count(const Json& v, std::string_view key) {
  // The place is chosen for each key separately. With
  // {"stats":{"output_tokens":3},"input_tokens":7} the output count is 3 from stats and the input
  // count 7 from the top level.
  if (const Json* stats = member(v, "stats"))
    if (const Json* at = member(*stats, key)) return whole_value(at).value_or(0);
  return whole_member(v, key).value_or(0);
}

}  // namespace

CliCommand AntigravityVendor::headless_command(const CliRequest& request, const std::string& workdir) const {
  const auto& s = settings_;
  // The empty environment map adds nothing, so the spawned child inherits this process's
  // environment unchanged.
  CliCommand c{s.executable, {}, workdir, {}, false};
  push_option(c, s.prompt_flag, request.prompt);
  push_option(c, s.output_format_flag, s.output_format);
  push_arg(c, s.non_interactive_flag);
  if (request.model) push_option(c, s.model_flag, *request.model);
  if (request.project.policy.auto_approve_unrestricted) push_arg(c, s.auto_approve_flag);
  return c;
}

CliCommand AntigravityVendor::interactive_command(const CliRequest& request, const std::string& workdir) const {
  CliCommand c{settings_.executable, {}, workdir, {}, true};
  if (request.model) push_option(c, settings_.model_flag, *request.model);
  return c;
}

std::unique_ptr<CliEventMapper> AntigravityVendor::event_mapper() const {
  return std::make_unique<AntigravityStreamMapper>();
}

// Both parameters are taken by value because the coroutine keeps them while it is suspended. dir
// refers into settings_, so the vendor itself must outlive the operation.
asio::awaitable<std::expected<void, ProjectionError>> AntigravityVendor::prepare_workspace(
    ConceptProjection project, std::string workdir) const {
  // Everything goes into the configuration folder, the record of what was written too.
  const std::string& dir = settings_.config_dir;
  std::vector<OwnedFile> files;
  files.push_back({dir + "/" + settings_.instructions_file,
                   render_system_instructions(project.persona, project.project_memory, project.skills)});
  // Server env values are usually tokens: readable by the owner only.
  if (has_mcp_servers(project))
    files.push_back({dir + "/" + settings_.settings_file, json_dump_pretty(claude_mcp_document(project)), 0600});
  auto op = write_workspace_files(fs::path(workdir), std::move(files), dir);
  co_return co_await std::move(op);
}

asio::awaitable<bool> AntigravityVendor::probe() const {
  auto op = which_probe(settings_.executable);
  co_return co_await std::move(op);
}

std::expected<std::vector<CliEvent>, CliParseError> AntigravityStreamMapper::map_line(std::string_view line) {
  std::vector<CliEvent> out;
  line = trim_white_space(line);
  // A blank line is no event and no error; without this check the empty text would reach the
  // parser and fail.
  if (line.empty()) return out;
  auto parsed = json_parse(line);
  if (!parsed) return std::unexpected(CliParseError::malformed_json(std::move(parsed.error())));
  Json& v = *parsed;
  // A value that is not an object has no type. An empty optional equals none of the names below,
  // so a line such as [1,2] falls through to the last branch and is passed on raw.
  auto type = v.is_object() && !v.empty() ? text_member(v, "type") : std::nullopt;
  if (type == "init") {
    out.push_back(event::SystemInit{});
  } else if (type == "usage") {
    out.push_back(event::Usage{token_count(v, "input_tokens"), token_count(v, "output_tokens"), std::nullopt});
  } else if (type == "result") {
    // response wins over result; with neither, the run is still reported as finished, only without
    // text.
    auto text = text_member(v, "response");
    if (!text) text = text_member(v, "result");
    out.push_back(event::RunFinished{CliFinishReason::Completed, std::move(text)});
  } else if (type == "message") {
    // The nested delta text wins over the top-level one. A message with neither is passed on raw,
    // so its content is not lost; v is moved from only in that case.
    std::optional<std::string> text;
    if (const Json* delta = member(v, "delta")) text = text_member(*delta, "text");
    if (!text) text = text_member(v, "text");
    if (text) out.push_back(event::AssistantTextDelta{std::move(*text)});
    else out.push_back(raw(std::move(v)));
  } else if (type == "tool_use") {
    // Missing members do not drop the event: id and name become empty strings and the arguments a
    // JSON null.
    out.push_back(event::ToolCallStarted{text_member(v, "id").value_or(""), text_member(v, "name").value_or(""),
                                         copy_member(v, "args", "input").value_or(Json(nullptr))});
  } else if (type == "tool_result") {
    out.push_back(event::ToolCallFinished{id_text(v, "tool_use_id", "id"), copy_member(v, "content", "output"),
                                          text_member(v, "error")});
  } else {
    out.push_back(raw(std::move(v)));
  }
  return out;
}

}  // namespace nuvro::coding_cli
