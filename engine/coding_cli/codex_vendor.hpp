#pragma once
// OpenAI Codex (the program `codex`) as a coding-CLI vendor: its command lines, its workspace
// files (AGENTS.md, .codex/config.toml) and the mapper of its output, which mixes plain text
// with JSON lines.
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

class CodexVendor final : public VendorAdapter {
 public:
  VendorKind kind() const override { return VendorKind::Kind::Codex; }
  std::string_view display_name() const override { return "OpenAI Codex"; }
  CliCommand headless_command(const CliRequest& request, const std::string& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::string& workdir) const override;
  std::unique_ptr<CliEventMapper> event_mapper() const override;
  asio::awaitable<std::expected<void, ProjectionError>> prepare_workspace(ConceptProjection project,
                                                                           std::string workdir) const override;
  asio::awaitable<bool> probe() const override;
};

// Never fails: a line that is not a bracketed or braced JSON value is text.
class CodexStreamMapper final : public CliEventMapper {
 public:
  std::expected<std::vector<CliEvent>, CliParseError> map_line(std::string_view line) override;
  std::expected<std::vector<CliEvent>, CliParseError> finish() override { return std::vector<CliEvent>{}; }
};

// config.toml: the header line, then one [mcp_servers.NAME] table per server name (a repeated
// name keeps the first table's place with the later server's content).
std::string render_codex_config(const ConceptProjection& project);
// A TOML basic string: \" \\ \t \r \n, and \uXXXX (\UXXXXXXXX past U+FFFF) for NUL and the
// other characters the debug form escapes.
std::string toml_quoted(std::string_view text);
// A table-header key: as it stands when it is a bare key ([A-Za-z0-9_-]+), else quoted.
std::string toml_key(std::string_view text);

}  // namespace nuvro::coding_cli
