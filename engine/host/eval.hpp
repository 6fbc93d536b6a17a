#pragma once
// Evaluation suites in the host's evals folder: reading, listing and scaffolding the files,
// the three built-in scorers, and the records a suite run reports.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

struct EvalCase {
  std::string id;
  std::string input;
  Json expected;
  bool operator==(const EvalCase&) const = default;
};

struct EvalSuite {
  std::string id;
  std::string scorer;
  std::optional<std::string> description;
  std::vector<EvalCase> cases;
  bool operator==(const EvalSuite&) const = default;
};

struct CaseScore {
  bool passed = false;
  double score = 0.0;
  std::optional<std::string> note;  // none when passed
};

struct EvalCaseResult {
  std::string case_id;
  bool passed = false;
  double score = 0.0;
  std::optional<std::string> reason;
  std::string output;
};

struct EvalRun {
  std::string suite_id;
  std::string agent_id;
  std::uint64_t passed = 0;
  std::uint64_t total = 0;
  std::vector<EvalCaseResult> results;
  // passed / total; 1.0 for a run without cases.
  double pass_rate() const { return total == 0 ? 1.0 : double(passed) / double(total); }
};

using Scorer = CaseScore (*)(const Json& expected, std::string_view output);

namespace evals {

// The suite file texts, by reader. The error is the reader's message with its position.
std::expected<EvalSuite, std::string> parse_suite_yaml(std::string_view text);
std::expected<EvalSuite, std::string> parse_suite_json(std::string_view text);

// Eval "invalid suite id `{}`" for an id that is absolute, holds NUL or has a ".." part: joined
// below the evals folder it would name a file outside it. "/" inside an id adds folder levels.
HostResult<void> check_suite_id(std::string_view suite_id);

// The first of id.yaml, id.yml, id.json in evals that is a regular file, read by load_suite_at.
HostResult<EvalSuite> load_suite(const HostPaths& host, const std::string& suite_id);
// JSON for the extension "json" exactly, YAML for any other or none.
HostResult<EvalSuite> load_suite_at(const std::filesystem::path& file);
// Names with the extension yaml, yml or json, without it; byte order; duplicates kept.
HostResult<std::vector<std::string>> list_suites(const HostPaths& host);
// Writes the starter suite to evals/id.yaml; Eval "{} already exists" when anything is there.
HostResult<std::filesystem::path> scaffold_suite(const HostPaths& host, const std::string& suite_id);
// The starter suite's text for an id (quoted when it would not read back as itself).
std::string starter_suite_text(std::string_view suite_id);

// Eval "unknown scorer `{}`" for anything but regex, contains and excludes.
HostResult<Scorer> scorer_by_name(std::string_view name);
CaseScore score_regex(const Json& expected, std::string_view output);
CaseScore score_contains(const Json& expected, std::string_view output);
CaseScore score_excludes(const Json& expected, std::string_view output);

}  // namespace evals

}  // namespace nuvro::host
