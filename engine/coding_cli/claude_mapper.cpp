#include "engine/coding_cli/claude_mapper.hpp"

#include <limits>
#include <set>

#include "engine/base/text.hpp"
#include "engine/coding_cli/json_members.hpp"

namespace nuvro::coding_cli {

namespace {

struct InitEntry {
  std::string name;
  std::optional<std::string> detail;
};

// One tools/mcp_servers entry: {name, <detail_key>} (other members ignored, none twice) or
// [name, detail] of at most two elements. Read from the text-ordered value, where a repeated
// member is still visible.
std::optional<InitEntry> read_init_entry(const JsonOrdered& v, std::string_view detail_key) {
  InitEntry e;
  const JsonOrdered* name = nullptr;
  const JsonOrdered* detail = nullptr;
  if (v.is_object()) {
    std::set<std::string_view> seen;
    for (const auto& [k, x] : v.items()) {
      if (!seen.insert(k).second) return std::nullopt;
      if (k == "name") name = &x;
      if (k == detail_key) detail = &x;
    }
  } else if (v.is_array()) {
    if (v.size() > 2) return std::nullopt;
    if (v.size() > 0) name = &v[0];
    if (v.size() > 1) detail = &v[1];
  } else {
    return std::nullopt;
  }
  if (name) {
    if (!name->is_string()) return std::nullopt;
    e.name = name->get<std::string>();
  }
  if (detail && !detail->is_null()) {
    if (!detail->is_string()) return std::nullopt;
    e.detail = detail->get<std::string>();
  }
  return e;
}

// The whole list, or empty when it is missing, not a list, or holds one unreadable entry.
std::vector<InitEntry> read_init_list(const JsonOrdered& line, std::string_view key, std::string_view detail_key) {
  std::vector<InitEntry> out;
  const JsonOrdered* list = nullptr;
  for (const auto& [k, x] : line.items())
    if (k == key) list = &x;  // of a repeated key the last, as the sorted value keeps it
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    auto e = read_init_entry(item, detail_key);
    if (!e) return {};
    out.push_back(std::move(*e));
  }
  return out;
}

CliEvent raw(Json payload) { return event::RawVendorEvent{VendorKind::Kind::Claude, std::move(payload)}; }

CliEvent map_system(const Json& v, std::string_view line) {
  auto subtype = text_member(v, "subtype");
  if (subtype == "init") {
    event::SystemInit init;
    auto reread = json_parse_ordered(line);
    if (!reread) return raw(v);  // cannot happen: the same text parsed a moment ago
    const JsonOrdered& ordered = *reread;
    for (auto& e : read_init_list(ordered, "tools", "description"))
      init.tools.push_back(CliTool{std::move(e.name), std::move(e.detail)});
    for (auto& e : read_init_list(ordered, "mcp_servers", "status"))
      init.mcp_servers.push_back(CliMcp{std::move(e.name), std::move(e.detail)});
    return init;
  }
  if (subtype == "api_retry" || subtype == "api_error_retry") {
    event::ApiRetry r;
    // Saturates: an attempt count past 32 bits stays the largest one rather than wrapping.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    r.attempt = static_cast<std::uint32_t>(std::min(whole_member(v, "attempt").value_or(0), kMax));
    r.delay_ms = whole_member(v, "delay_ms").value_or(0);
    r.reason = text_member(v, "error").value_or("retry");
    return r;
  }
  return raw(v);
}

}  // namespace

std::expected<std::vector<CliEvent>, CliParseError> ClaudeStreamMapper::map_line(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty()) return std::vector<CliEvent>{};
  // The sorted value keeps the last of a repeated member, as the text-ordered one converted
  // would; only an init line needs the text order, and reads it again.
  auto parsed = json_parse(line);
  if (!parsed) return std::unexpected(CliParseError::malformed_json(std::move(parsed.error())));
  Json& v = *parsed;
  std::vector<CliEvent> out;
  auto type = v.is_object() ? text_member(v, "type") : std::nullopt;
  if (!type) {
    out.push_back(raw(std::move(v)));
  } else if (*type == "system") {
    out.push_back(map_system(v, line));
  } else if (*type == "result") {
    const Json* is_error = member(v, "is_error");
    bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
    out.push_back(event::RunFinished{failed ? CliFinishReason::ProcessError : CliFinishReason::Completed,
                                     text_member(v, "result")});
  } else if (*type == "tool_use") {
    const Json* input = member(v, "input");
    out.push_back(event::ToolCallStarted{id_text(v, "id", "tool_use_id"), text_member(v, "name").value_or(""),
                                         input ? *input : Json(nullptr)});
  } else if (*type == "tool_result") {
    out.push_back(event::ToolCallFinished{id_text(v, "tool_use_id", "id"), copy_member(v, "content", "output"),
                                          text_member(v, "error")});
  } else if (*type == "stream_event") {
    // "/event/delta/text", else "/delta/text": no token is an array index, so only objects lead on.
    std::optional<std::string> text;
    if (const Json* event = member(v, "event"); event && event->is_object())
      if (const Json* delta = member(*event, "delta"); delta && delta->is_object()) text = text_member(*delta, "text");
    if (!text)
      if (const Json* delta = member(v, "delta"); delta && delta->is_object()) text = text_member(*delta, "text");
    if (text) out.push_back(event::AssistantTextDelta{std::move(*text)});
    else out.push_back(raw(std::move(v)));
  } else {
    out.push_back(raw(std::move(v)));
  }
  return out;
}

}  // namespace nuvro::coding_cli
