/*
 * Reads evaluation suites from JSON or YAML, finds, lists and creates their files, and scores an
 * agent's output against what a case expects. An id is checked before it becomes a path, the
 * file's extension picks the reader, and both readers fill the same EvalSuite. The suite names its
 * scorer as plain text, which parsing does not check; scorer_by_name turns it into a function. The
 * scorers keep no state and report bad expectations as failed cases with a note, not as errors.
 */
#include "engine/host/eval.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/file_replace.hpp"
#include "engine/base/files.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"
#include "engine/base/yaml_writer.hpp"
#include "engine/host/records.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

HostError eval_error(std::string text) { return HostError::message(HostError::Kind::Eval, std::move(text)); }

// The position of a field in these tables is the number the reading callbacks switch on, for JSON
// and YAML alike. Reordering a table means changing the switches of both readers.
constexpr FieldSpec kSuiteFields[] = {{"id"}, {"scorer"}, {"description", false, true}, {"cases"}};
constexpr RecordSpec kSuiteSpec{"struct EvalSuite", kSuiteFields};
constexpr FieldSpec kCaseFields[] = {{"id"}, {"input"}, {"expected"}};
constexpr RecordSpec kCaseSpec{"struct EvalCase", kCaseFields};

ReadResult<EvalCase> read_case(const JsonOrdered& v) {
  EvalCase c;
  auto r = read_record(v, kCaseSpec, ReadMode::Text, [&](std::size_t f, const JsonOrdered& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(c.id, read_string(x));
      case 1: return assign(c.input, read_string(x));
      default: c.expected = read_any(x); return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// The cases are read in place here, through read_case for each list item, unlike the YAML reader,
// which puts them off until the suite's own keys are done.
ReadResult<EvalSuite> read_suite(const JsonOrdered& v) {
  EvalSuite s;
  auto r = read_record(v, kSuiteSpec, ReadMode::Text, [&](std::size_t f, const JsonOrdered& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(s.id, read_string(x));
      case 1: return assign(s.scorer, read_string(x));
      case 2: return assign(s.description, read_optional(x, [](const JsonOrdered& d) { return read_string(d); }));
      default: return assign(s.cases, read_list(x, [](const JsonOrdered& c) { return read_case(c); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// The needles of `key`: the string items of the list there, in order; else none.
std::vector<std::string> needles(const Json& expected, const char* key) {
  // An absent key, a value that is not a list and a list without strings all come back as an empty
  // result, so callers cannot tell them apart. Items that are not strings are dropped: ["a", 5]
  // yields one needle.
  std::vector<std::string> out;
  if (!expected.is_object()) return out;
  auto it = expected.find(key);
  if (it == expected.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A plain, case-sensitive search. An empty needle is found in every output, so it always satisfies
// `contains` and always breaks `excludes`.
bool occurs(std::string_view output, const std::string& needle) { return output.find(needle) != std::string_view::npos; }

CaseScore failed(double score, std::string note) { return CaseScore{false, score, std::move(note)}; }

}  // namespace

namespace evals {

std::expected<EvalSuite, std::string> parse_suite_json(std::string_view text) {
  return records::read_json_record<EvalSuite>(text, [](const JsonOrdered& v) { return read_suite(v); });
}

std::expected<EvalSuite, std::string> parse_suite_yaml(std::string_view text) {
  auto doc = records::load_yaml_record(text);
  if (!doc) return std::unexpected(doc.error());
  const std::size_t budget = doc->node_budget;
  EvalSuite s;
  // The cases are read once the suite's own keys are known, so that their messages carry
  // their own positions only.
  std::optional<YAML::Node> cases;
  auto r = records::read_yaml_record(*doc->root, kSuiteSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(s.id, records::yaml_text(v, doc->text));
      case 1: return assign(s.scorer, records::yaml_text(v, doc->text));
      case 2:
        // An explicit null means no description, not an error.
        if (yaml::is_null(v)) {
          s.description.reset();
          return {};
        }
        return assign(s.description, records::yaml_text(v, doc->text));
      default:
        // A null under cases leaves the suite with no cases, which is accepted.
        if (v.IsNull()) return {};
        if (v.IsMap()) return std::unexpected(invalid_type("map", "a sequence"));
        // The scalar is resolved first so that the message can name the type it really has.
        if (!v.IsSequence()) return std::unexpected(invalid_type(yaml::scalar_to_json(yaml::resolve_scalar(v)), "a sequence"));
        cases = v;
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  if (!cases) return s;
  // Cases keep their file order, and the first malformed one fails the whole suite.
  for (const auto& item : *cases) {
    EvalCase c;
    auto one = records::read_yaml_record(item, kCaseSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
      switch (f) {
        case 0: return assign(c.id, records::yaml_text(v, doc->text));
        case 1: return assign(c.input, records::yaml_text(v, doc->text));
        default: return assign(c.expected, records::yaml_json(v, budget));
      }
    });
    if (!one) return std::unexpected(one.error());
    s.cases.push_back(std::move(c));
  }
  return s;
}

HostResult<void> check_suite_id(std::string_view suite_id) {
  if (!stays_below(suite_id)) return fail(eval_error(fmt::format("invalid suite id `{}`", suite_id)));
  return {};
}

// The parsers know only the text, so the file's path is attached to their message here, under the
// Json or Yaml kind according to the reader used.
HostResult<EvalSuite> load_suite_at(const fsys::path& file) {
  auto text = read_document(file);
  if (!text) return fail(std::move(text.error()));
  if (fs::has_extension(file.filename().native(), "json")) {
    auto s = parse_suite_json(*text);
    if (!s) return fail(HostError::json(file, s.error()));
    return std::move(*s);
  }
  auto s = parse_suite_yaml(*text);
  if (!s) return fail(HostError::yaml(file, s.error()));
  return std::move(*s);
}

HostResult<EvalSuite> load_suite(const HostPaths& host, const std::string& suite_id) {
  if (auto ok = check_suite_id(suite_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = host.evals_dir();
  // The order of the extensions is the precedence: with both smoke.yaml and smoke.json present,
  // the YAML file is read. The first regular file decides the outcome, so if it does not parse its
  // error is returned and the later extensions are not tried.
  for (const char* ext : {".yaml", ".yml", ".json"}) {
    const fsys::path candidate = folder / (suite_id + ext);
    if (names_regular_file(candidate)) return load_suite_at(candidate);
  }
  return fail(eval_error(fmt::format("no suite `{}` under {}", suite_id, folder.native())));
}

HostResult<std::vector<std::string>> list_suites(const HostPaths& host) {
  const fsys::path folder = host.evals_dir();
  // A host without an evals folder has no suites, which is not an error.
  if (!names_folder(folder)) return std::vector<std::string>{};
  std::error_code ec;
  fsys::directory_iterator listing(folder, ec);
  if (ec) return fail(HostError::io(folder, ec.message()));
  std::vector<std::string> out;
  for (const auto& entry : fs::entry_paths(std::move(listing))) {
    const std::string name = entry.filename().native();
    if (!fs::has_extension(name, "yaml") && !fs::has_extension(name, "yml") && !fs::has_extension(name, "json")) continue;
    // Only the last extension goes, so `a.b.yaml` is listed as `a.b`.
    std::string stem = name.substr(0, name.rfind('.'));
    if (is_valid_utf8(stem)) out.push_back(std::move(stem));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The id is written through string_scalar_text because one such as `true` or `12` would otherwise
// be read back as another type.
std::string starter_suite_text(std::string_view suite_id) {
  return "id: " + yaml::string_scalar_text(suite_id) +
         "\n"
         "scorer: contains\n"
         "description: Smoke check.\n"
         "cases:\n"
         "  - id: identity\n"
         "    input: hello\n"
         "    expected:\n"
         "      contains:\n"
         "        - default\n";
}

HostResult<fsys::path> scaffold_suite(const HostPaths& host, const std::string& suite_id) {
  if (auto ok = check_suite_id(suite_id); !ok) return fail(std::move(ok.error()));
  const fsys::path folder = host.evals_dir();
  if (auto ok = check_path(folder); !ok) return fail(std::move(ok.error()));
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  const fsys::path target = folder / (suite_id + ".yaml");
  auto exists = [&] { return fail(eval_error(fmt::format("{} already exists", target.native()))); };
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as something already
  // there. If the status cannot be read, this test is false and the creation below reports the
  // problem.
  if (fsys::exists(fsys::symlink_status(target, ec))) return exists();
  // Written whole beside the target and linked in: a file that appeared meanwhile stays.
  if (auto e = create_file_whole(target, starter_suite_text(suite_id))) {
    // A file that appeared after the check above gives the same message as one found by it.
    if (e == std::errc::file_exists) return exists();
    return fail(HostError::io(target, e.message()));
  }
  return target;
}

HostResult<Scorer> scorer_by_name(std::string_view name) {
  if (name == "regex") return &score_regex;
  if (name == "contains") return &score_contains;
  if (name == "excludes") return &score_excludes;
  return fail(eval_error(fmt::format("unknown scorer `{}`", name)));
}

// The match may lie anywhere in the output: `a+b` passes on `xaab`. A pattern that must cover the
// whole output needs its own anchors.
CaseScore score_regex(const Json& expected, std::string_view output) {
  const Json* pattern = nullptr;
  if (expected.is_object()) {
    auto it = expected.find("regex");
    if (it != expected.end() && it->is_string()) pattern = &*it;
  }
  if (!pattern) return failed(0.0, "`regex` expected to be a string");
  const std::string& text = pattern->get_ref<const std::string&>();
  RE2::Options options;
  options.set_log_errors(false);  // the error goes into the note instead
  RE2 re(text, options);
  // Checked before matching so that the note can tell a pattern that does not compile from one
  // that does not match.
  if (!re.ok()) return failed(0.0, fmt::format("invalid regex `{}`: {}", text, re.error()));
  if (RE2::PartialMatch(output, re)) return CaseScore{true, 1.0, std::nullopt};
  return failed(0.0, fmt::format("pattern `{}` did not match", text));
}

CaseScore score_contains(const Json& expected, std::string_view output) {
  const std::vector<std::string> wanted = needles(expected, "contains");
  // Without needles there is nothing to prove, so the case fails rather than passing by default;
  // this also keeps the division below from dividing by zero.
  if (wanted.empty()) return failed(0.0, "`contains` expected to be a non-empty list");
  std::vector<std::string> missing;
  for (const auto& n : wanted)
    if (!occurs(output, n)) missing.push_back(n);
  if (missing.empty()) return CaseScore{true, 1.0, std::nullopt};
  // Partial credit for the needles found: with three wanted and one missing the score is 2/3, yet
  // the case still fails. A needle listed twice counts twice.
  const double score = double(wanted.size() - missing.size()) / double(wanted.size());
  return failed(score,
                fmt::format("missing {}/{} substring(s): {}", missing.size(), wanted.size(), quoted_list(missing)));
}

// Unlike score_contains, a missing or empty list passes, since nothing is forbidden. There is no
// partial credit: one forbidden needle in the output gives 0.0, and the note lists each one found.
CaseScore score_excludes(const Json& expected, std::string_view output) {
  std::vector<std::string> seen;
  for (const auto& n : needles(expected, "excludes"))
    if (occurs(output, n)) seen.push_back(n);
  if (seen.empty()) return CaseScore{true, 1.0, std::nullopt};
  return failed(0.0, fmt::format("forbidden substring(s) appeared: {}", quoted_list(seen)));
}

}  // namespace evals

}  // namespace nuvro::host
