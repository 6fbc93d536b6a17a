/*
 * Reads server descriptions from YAML files and passes tool calls to the handler installed in a
 * bridge. Loading parses one file at a time through tables of field names and sorts the finished
 * configs by id; any failure ends it and no servers are returned. A call takes the handler out of
 * a locked slot and returns its answer, or an error when the slot is empty. No process or
 * connection is started on either path.
 */
#include "engine/host/mcp.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/files.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/base/yaml.hpp"
#include "engine/host/paths.hpp"
#include "engine/host/records.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

// An entry's position is the number handed to the callbacks in parse_server_file, so the switch
// cases there must follow any change of order, here and in the tool table.
constexpr FieldSpec kServerFields[] = {{"id"}, {"command"}, {"env", false}, {"tools", false}};
constexpr RecordSpec kServerSpec{"struct MCPServerConfig", kServerFields, false};
constexpr FieldSpec kToolFields[] = {{"name"}, {"description", false}, {"schema", false}};
constexpr RecordSpec kToolSpec{"struct MCPToolSpec", kToolFields, false};

// Call this only for a node already known not to be a sequence. A map is reported by its kind;
// anything else is resolved as a scalar so that the message can show the value found.
RecordReadError not_a_sequence(const YAML::Node& v) {
  if (v.IsMap()) return invalid_type("map", "a sequence");
  return invalid_type(yaml::scalar_to_json(yaml::resolve_scalar(v)), "a sequence");
}

ReadResult<std::vector<std::string>> command_items(const YAML::Node& v, std::string_view text) {
  // A `command:` key with nothing after it means an empty list, while a single plain text is
  // refused as the wrong type.
  if (v.IsNull()) return std::vector<std::string>{};
  if (!v.IsSequence()) return std::unexpected(not_a_sequence(v));
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto s = records::yaml_text(item, text);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// Passing null removes the handler, and later calls then fail until another is installed.
void McpBridge::set_mock(std::shared_ptr<McpMockHandler> handler) const {
  std::shared_ptr<McpMockHandler> old;
  {
    std::lock_guard guard(slot_->lock);
    old = std::exchange(slot_->handler, std::move(handler));
  }
  // `old` goes here, off the lock: releasing it may run the handler's own clean-up.
}

std::shared_ptr<McpMockHandler> McpBridge::handler() const {
  std::lock_guard guard(slot_->lock);
  return slot_->handler;
}

boost::asio::awaitable<HostResult<Json>> McpBridge::call(std::string name, Json args) const {
  // This reference keeps the handler alive through the call, even if set_mock replaces it in the
  // meantime.
  std::shared_ptr<McpMockHandler> h = handler();
  if (!h)
    co_return fail(HostError::message(
        HostError::Kind::Mcp,
        fmt::format("M8 ships only a stub transport — no mock handler installed for `{}` (call={})", config_.id, name)));
  HostResult<Json> out = h->call(name, args);
  co_return out;
}

namespace mcp {

std::expected<MCPServerConfig, std::string> parse_server_file(std::string_view text) {
  auto doc = records::load_yaml_record(text);
  if (!doc) return std::unexpected(doc.error());
  const std::size_t budget = doc->node_budget;
  MCPServerConfig c;
  std::optional<YAML::Node> tools;  // read after the server's own keys, with their own positions
  auto r = records::read_yaml_record(*doc->root, kServerSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(c.id, records::yaml_text(v, doc->text));
      case 1: return assign(c.command, command_items(v, doc->text));
      case 2:
        // An empty `env:` leaves the default empty map in place, the same result as leaving the
        // key out.
        if (v.IsNull()) return {};
        return assign(c.env, records::yaml_text_map(v, doc->text));
      default:
        if (v.IsNull()) return {};
        if (!v.IsSequence()) return std::unexpected(not_a_sequence(v));
        // A YAML node is a handle onto the parsed tree, so keeping it for the loop below copies no
        // list.
        tools = v;
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  if (!tools) return c;
  // The server's own fields have been accepted by now, so a bad `env` is reported before a bad
  // tool, even if `tools` stands first in the file. One bad tool rejects the whole server.
  for (const auto& item : *tools) {
    MCPToolSpec t;
    auto one = records::read_yaml_record(item, kToolSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
      switch (f) {
        case 0: return assign(t.name, records::yaml_text(v, doc->text));
        case 1: return assign(t.description, records::yaml_text(v, doc->text));
        default: return assign(t.schema, records::yaml_json(v, budget));
      }
    });
    if (!one) return std::unexpected(one.error());
    c.tools.push_back(std::move(t));
  }
  return c;
}

HostResult<std::vector<MCPServerConfig>> load_mcp_servers(const fsys::path& folder) {
  auto files = yaml_files(folder);
  if (!files) return fail(std::move(files.error()));
  std::vector<MCPServerConfig> out;
  for (const auto& file : *files) {
    auto text = read_document(file);
    if (!text) return fail(std::move(text.error()));
    auto server = parse_server_file(*text);
    // The parser sees only text, so the file's name is added to its message here.
    if (!server) return fail(HostError::yaml(file, server.error()));
    out.push_back(std::move(*server));
  }
  // Folder listings have no set order, so sorting makes the result repeatable where ids differ.
  // Servers with equal ids are both kept, in listing order.
  std::stable_sort(out.begin(), out.end(), [](const MCPServerConfig& a, const MCPServerConfig& b) { return a.id < b.id; });
  return out;
}

}  // namespace mcp

}  // namespace nuvro::host
