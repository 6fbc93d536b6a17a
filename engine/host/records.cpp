/*
 * Turns YAML record text into checked C++ values in two stages. load_yaml_record parses one
 * document and keeps the text and node budget beside its root; read_yaml_record then walks a
 * mapping against a RecordSpec and passes each known field to a callback, which can use the yaml_*
 * readers below. Those readers return errors without a position, and read_yaml_record adds one and
 * flattens the error to a string. The yaml_text readers must be given the same text the nodes were
 * parsed from, because they look back into it by offset.
 */
#include "engine/host/records.hpp"

#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/yaml.hpp"

namespace nuvro::host::records {

namespace {

std::string at(const YAML::Node& node, std::string message) {
  const YAML::Mark m = node.Mark();
  if (m.is_null()) return message;
  return fmt::format("{} at line {} column {}", message, m.line + 1, m.column + 1);
}

std::string describe(const YAML::Node& node) {
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  return describe_value(yaml::scalar_to_json(yaml::resolve_scalar(node)));
}

RecordReadError wrong(const YAML::Node& node, std::string_view expected) { return invalid_type(describe(node), expected); }

}  // namespace

std::expected<YamlRecordDoc, std::string> load_yaml_record(std::string_view text) {
  // The event reader, with its checks and node budget: yaml-cpp's own loader can allocate
  // without end on a few bytes of hostile text.
  auto doc = yaml::load_document(text, {}, yaml::NodeForm::Positioned);
  if (!doc) {
    if (doc.error().starts_with("expected a single document in the stream"))
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    return std::unexpected(doc.error());
  }
  if (doc->no_document) return std::unexpected("EOF while parsing a value");
  // `text` is stored as a view, so the caller's buffer must outlive any use of yaml_text with this
  // record.
  YamlRecordDoc out{std::move(doc->root), doc->node_budget, text};
  // The fresh map carries no mark, so a required field missing from an empty document is reported
  // without a position.
  if (out.root->IsNull()) out.root = std::make_shared<YAML::Node>(YAML::NodeType::Map);
  return out;
}

// Fields reach read_field in document order and the first failure ends the read, so on error the
// caller's target may be partly filled.
std::expected<void, std::string> read_yaml_record(const YAML::Node& node, const RecordSpec& spec,
                                                  YamlFieldReader read_field) {
  if (!node.IsMap()) return std::unexpected(at(node, wrong(node, spec.name_text).message));
  std::vector<bool> seen(spec.fields.size(), false);
  std::set<std::string, std::less<>> keys;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    // The set also catches repeats of keys the spec does not know, which `seen` cannot, having one
    // flag per spec field.
    if (!keys.insert(name).second) return std::unexpected(at(key, duplicate_field(name).message));
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name != name) continue;
      seen[i] = true;
      // The position is that of the whole field value: when yaml_string_list fails on a third
      // item, the error points at the list, not at the item.
      if (auto r = read_field(i, entry.second); !r) return std::unexpected(at(entry.second, r.error().message));
      break;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].required && !seen[i]) return std::unexpected(at(node, missing_field(spec.fields[i].name).message));
  return {};
}

ReadResult<std::string> yaml_string(const YAML::Node& node) {
  if (!node.IsScalar()) {
    // yaml-cpp gives null a node type of its own, so it fails IsScalar and is refused here;
    // yaml_text is the reader that accepts it.
    if (node.IsNull()) return std::unexpected(invalid_type("unit value", "a string"));
    return std::unexpected(wrong(node, "a string"));
  }
  return node.Scalar();
}

ReadResult<bool> yaml_bool(const YAML::Node& node) {
  auto s = node.IsScalar() ? yaml::resolve_scalar(node) : yaml::Scalar{};
  if (node.IsScalar() && std::holds_alternative<bool>(s)) return std::get<bool>(s);
  return std::unexpected(wrong(node, "a boolean"));
}

ReadResult<std::vector<std::string>> yaml_string_list(const YAML::Node& node) {
  if (!node.IsSequence()) return std::unexpected(wrong(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : node) {
    auto s = yaml_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> yaml_string_map(const YAML::Node& node) {
  if (!node.IsMap()) return std::unexpected(wrong(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& entry : node) {
    auto k = yaml_string(entry.first);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = yaml_string(entry.second);
    if (!v) return std::unexpected(std::move(v.error()));
    // Keys are compared as text, so `1: a` and `"1": b` collide.
    if (out.contains(*k)) return std::unexpected(duplicate_field(*k));
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

namespace {

// Gives the empty text when no null spelling stands at the node's offset, or when the offset is
// absent or past the end.
std::string null_spelling(const YAML::Node& node, std::string_view text) {
  const YAML::Mark m = node.Mark();
  if (m.is_null() || m.pos < 0) return {};
  const std::size_t pos = std::size_t(m.pos);
  if (pos >= text.size()) return {};
  const std::string_view rest = text.substr(pos);
  for (std::string_view spelling : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(spelling)) continue;
    // An empty value is placed at the token after it, which may be a key spelled like a null.
    const std::string_view after = rest.substr(spelling.size());
    // A delimiter must follow the spelling: `null` before ":" is the next key, and `nullable`
    // fails on its "a", so both count as an empty value.
    if (after.empty() || std::string_view(" \t\r\n,]}").find(after.front()) != std::string_view::npos)
      return std::string(spelling);
  }
  return {};
}

}  // namespace

ReadResult<std::string> yaml_text(const YAML::Node& node, std::string_view text) {
  if (node.IsNull()) return null_spelling(node, text);
  return yaml_string(node);
}

ReadResult<std::map<std::string, std::string>> yaml_text_map(const YAML::Node& node, std::string_view text) {
  if (!node.IsMap()) return std::unexpected(wrong(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& entry : node) {
    auto k = yaml_text(entry.first, text);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = yaml_text(entry.second, text);
    if (!v) return std::unexpected(std::move(v.error()));
    // A repeat overwrites instead of failing as in yaml_string_map: `a: 1` then `a: 2` leaves "2".
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

ReadResult<Json> yaml_json(const YAML::Node& node, std::size_t node_budget) {
  auto j = yaml::to_json(node, node_budget);
  if (!j) return std::unexpected(RecordReadError{j.error()});
  return std::move(*j);
}

}  // namespace nuvro::host::records
