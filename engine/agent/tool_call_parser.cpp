/*
 * Folds streamed deltas into one partial tool call per index and hands the finished calls over at
 * the end. `feed` picks a reader by provider; both readers work out the index, get or create the
 * entry for it in `entries_`, and change that entry in place, so fragments of interleaved calls
 * land with their own call. `finish` then moves the entries out. Argument text stays raw until
 * `parse_tool_args` reads it, because a single fragment need not be valid JSON.
 */
#include "engine/agent/tool_call_parser.hpp"

#include <optional>

#include "engine/base/text.hpp"

namespace nuvro::agent {

namespace {

// A valid index is a JSON non-negative integer; its key is the low 32 bits.
std::optional<std::uint32_t> index_key(const Json& obj) {
  auto it = obj.find("index");
  if (it == obj.end()) return std::nullopt;
  // The cast drops the high bits: 4294967296 gives key 0 and so joins the call at index 0.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // A non-negative value held in signed form counts too; a negative number, a fraction or a string
  // falls through to nullopt.
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

// The pointer aims into `obj`, so it is good only while `obj` lives and is not changed.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A null pointer, a non-object and {} all count as absent, so a lookup's result and its shape are
// tested in one call.
bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

}  // namespace

// A two-way choice, like the one in `feed`: a third provider would be treated as Anthropic in both
// until both are extended.
std::string_view provider_name(Provider p) {
  return p == Provider::OpenAi ? "openai" : "anthropic";
}

Result<void> ToolCallParser::feed(const Json& delta) {
  return provider_ == Provider::OpenAi ? feed_openai(delta) : feed_anthropic(delta);
}

Result<void> ToolCallParser::feed_openai(const Json& delta) {
  const Json* calls = delta.is_object() ? member(delta, "tool_calls") : nullptr;
  // An empty array passes this test and changes nothing.
  if (!calls || !calls->is_array()) return fail(CoreError::tool("openai: missing tool_calls"));
  for (const Json& el : *calls) {
    std::optional<std::uint32_t> key;
    if (non_empty_object(&el)) key = index_key(el);
    if (!key) return fail(CoreError::tool("openai: tool_call missing index"));
    PartialToolCall& entry = entries_[*key];
    // The id is replaced while name and arguments grow: names "get_" and "time" give "get_time",
    // arguments {"a": and 1} give {"a":1}. A delta without an id keeps the earlier one.
    if (const std::string* id = string_member(el, "id")) entry.id = *id;
    if (const Json* fn = member(el, "function"); fn && fn->is_object()) {
      if (const std::string* name = string_member(*fn, "name")) entry.name += *name;
      if (const std::string* args = string_member(*fn, "arguments")) entry.arguments += *args;
    }
  }
  return {};
}

Result<void> ToolCallParser::feed_anthropic(const Json& delta) {
  std::optional<std::uint32_t> key;
  if (non_empty_object(&delta)) key = index_key(delta);
  if (!key) return fail(CoreError::tool("anthropic: delta missing index"));
  // Any event with an index makes its entry, a text block's included.
  PartialToolCall& entry = entries_[*key];

  const Json* block = member(delta, "content_block");
  if (non_empty_object(block)) {
    const std::string* type = string_member(*block, "type");
    if (type && *type == "tool_use") {
      if (const std::string* id = string_member(*block, "id")) entry.id = *id;
      // Unlike the OpenAI reader this replaces the name, since the block carries it whole.
      if (const std::string* name = string_member(*block, "name")) entry.name = *name;
      const Json* input = member(*block, "input");
      // An empty {} must not be stored: a later fragment {"a":1} would be appended to it and give
      // {}{"a":1}, which is not one JSON document.
      if (input && !input->is_null() && !(input->is_object() && input->empty()))
        entry.arguments = json_dump(*input);
    }
  }
  const Json* d = member(delta, "delta");
  if (non_empty_object(d)) {
    const std::string* type = string_member(*d, "type");
    if (type && *type == "input_json_delta") {
      if (const std::string* part = string_member(*d, "partial_json")) entry.arguments += *part;
    }
  }
  return {};
}

std::vector<ParsedToolCall> ToolCallParser::finish() {
  finished_ = true;
  std::vector<ParsedToolCall> out;
  out.reserve(entries_.size());
  for (auto& [index, e] : entries_)
    out.push_back(ParsedToolCall{std::move(e.id), std::move(e.name), std::move(e.arguments)});
  // The strings were moved out above, so the hollow entries are dropped; a second `finish` returns
  // an empty list.
  entries_.clear();
  return out;
}

Result<Json> parse_tool_args(std::string_view arguments_raw) {
  // Unicode White_Space decides only emptiness; the reader itself allows just the four JSON
  // blanks around the value.
  if (trim_white_space(arguments_raw).empty()) return Json(nullptr);
  // The reader gets the untrimmed text, so the line and column in an error count from the start of
  // what was received.
  auto parsed = json_parse(arguments_raw);
  if (!parsed) return fail(CoreError::tool("tool args parse: " + parsed.error().text()));
  return std::move(*parsed);
}

}  // namespace nuvro::agent
