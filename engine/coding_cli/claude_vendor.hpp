#pragma once
// Claude Code (the program `claude`) as a coding-CLI vendor: its command lines, its workspace
// files (CLAUDE.md, skill files, .mcp.json, .claude/settings.local.json) and its mapper.
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

class ClaudeVendor final : public VendorAdapter {
 public:
  VendorKind kind() const override { return VendorKind::Kind::Claude; }
  std::string_view display_name() const override { return "Claude Code"; }
  CliCommand headless_command(const CliRequest& request, const std::string& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::string& workdir) const override;
  std::unique_ptr<CliEventMapper> event_mapper() const override;
  asio::awaitable<std::expected<void, ProjectionError>> prepare_workspace(ConceptProjection project,
                                                                           std::string workdir) const override;
  asio::awaitable<bool> probe() const override;
};

// The documents of the workspace files, as written (pretty JSON, keys sorted). The MCP
// document is also the Antigravity settings file.
Json claude_mcp_document(const ConceptProjection& project);
Json claude_settings_document(const PolicySnapshot& policy);

// Whether `program` is on PATH: `which program` exits with status 0. False when `which`
// cannot start. Shared by the vendors.
asio::awaitable<bool> which_probe(std::string program);

// Whether any toolset of the projection lists an MCP server.
bool has_mcp_servers(const ConceptProjection& project);

}  // namespace nuvro::coding_cli
