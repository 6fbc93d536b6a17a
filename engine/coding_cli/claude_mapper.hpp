#pragma once
// Claude Code's stream-json output: one JSON value per line, each mapped to at most one event.
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

class ClaudeStreamMapper final : public CliEventMapper {
 public:
  std::expected<std::vector<CliEvent>, CliParseError> map_line(std::string_view line) override;
  std::expected<std::vector<CliEvent>, CliParseError> finish() override { return std::vector<CliEvent>{}; }
};

}  // namespace nuvro::coding_cli
