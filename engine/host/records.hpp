#pragma once
// The one strict reader of host record files. JSON records go through the base record kit
// (read_json_text in ReadMode::Text); YAML records are read here by the same rules: keys
// matched exactly, unknown keys skipped, a repeated key "duplicate field `k`", a missing one
// "missing field `k`", a wrong kind "invalid type: …, expected …" with the node's position.
// Unlike JSON, any YAML scalar stands where text is expected, taken as written (42 → "42").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace YAML {
class Node;
}  // namespace YAML

namespace nuvro::host::records {

// Exactly one document. No document: "EOF while parsing a value"; a second one:
// "deserializing from YAML containing more than one document is not supported"; an empty
// document reads as an empty mapping. Syntax errors carry the reader's position.
struct YamlRecordDoc {
  std::shared_ptr<YAML::Node> root;  // never null; an empty document is an empty mapping
  std::size_t node_budget = 0;       // how far a JSON-valued field may grow with its aliases
  std::string_view text;             // the text read, for what the nodes do not keep
};
std::expected<YamlRecordDoc, std::string> load_yaml_record(std::string_view text);

using YamlFieldReader = FnRef<ReadResult<void>(std::size_t field, const YAML::Node& value)>;

// A mapping read field by field as read_record does; the error text ends with " at line L
// column C" of the node it is about (1-based). Only the object form exists in YAML.
std::expected<void, std::string> read_yaml_record(const YAML::Node& node, const RecordSpec& spec,
                                                  YamlFieldReader read_field);

// Field readers. Expectations: "a string", "a boolean", "a sequence", "a map".
ReadResult<std::string> yaml_string(const YAML::Node& node);
ReadResult<bool> yaml_bool(const YAML::Node& node);
ReadResult<std::vector<std::string>> yaml_string_list(const YAML::Node& node);
ReadResult<std::map<std::string, std::string>> yaml_string_map(const YAML::Node& node);
// As yaml_string, with a null taken as written: "~", "null", "Null" or "NULL" as that text (the
// nodes do not keep it, so it is read back from `text` at the node's position), an empty value
// as the empty text.
ReadResult<std::string> yaml_text(const YAML::Node& node, std::string_view text);
// A mapping of texts read by yaml_text; of a repeated key the later value is kept.
ReadResult<std::map<std::string, std::string>> yaml_text_map(const YAML::Node& node, std::string_view text);
// Any value as JSON (engine/base/yaml to_json: aliases followed within the depth limit, counted
// against the document's `node_budget`).
ReadResult<Json> yaml_json(const YAML::Node& node, std::size_t node_budget);

// The JSON side with the reader's position, for "json error at {path}: {text}".
template <class T>
std::expected<T, std::string> read_json_record(std::string_view text, FnRef<ReadResult<T>(const JsonOrdered&)> read) {
  auto r = read_json_text<T>(text, read);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace nuvro::host::records
