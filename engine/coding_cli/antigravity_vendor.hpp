#pragma once
// The Antigravity CLI (the program `agy`) as a coding-CLI vendor: its command lines, its
// workspace files (.antigravity/system_instructions.md, .antigravity/settings.json) and its
// stream-json mapper. The program, option and file names are settings of the adapter.
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

struct AntigravitySettings {
  std::string executable = "agy";
  std::string prompt_flag = "-p";
  std::string output_format_flag = "--output-format";
  std::string output_format = "stream-json";
  std::string non_interactive_flag = "--non-interactive";
  std::string model_flag = "--model";
  std::string auto_approve_flag = "--yolo";
  std::string config_dir = ".antigravity";
  std::string settings_file = "settings.json";
  std::string instructions_file = "system_instructions.md";
};

class AntigravityVendor final : public VendorAdapter {
 public:
  AntigravityVendor() = default;
  const AntigravitySettings& settings() const { return settings_; }

  VendorKind kind() const override { return VendorKind::Kind::Antigravity; }
  std::string_view display_name() const override { return "Antigravity CLI"; }
  CliCommand headless_command(const CliRequest& request, const std::string& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::string& workdir) const override;
  std::unique_ptr<CliEventMapper> event_mapper() const override;
  asio::awaitable<std::expected<void, ProjectionError>> prepare_workspace(ConceptProjection project,
                                                                           std::string workdir) const override;
  asio::awaitable<bool> probe() const override;

 private:
  const AntigravitySettings settings_;
};

// One JSON value per line; a line that is not JSON is a parse error.
class AntigravityStreamMapper final : public CliEventMapper {
 public:
  std::expected<std::vector<CliEvent>, CliParseError> map_line(std::string_view line) override;
  std::expected<std::vector<CliEvent>, CliParseError> finish() override { return std::vector<CliEvent>{}; }
};

}  // namespace nuvro::coding_cli
