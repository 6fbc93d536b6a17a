// MCP server files: a description that reads writes back as YAML that reads as the same.
#include <string>

#include "engine/base/yaml_writer.hpp"
#include "engine/host/mcp.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_mcp_server) {
  auto c = host::mcp::parse_server_file(fuzz::as_text(data, size));
  if (!c) return 0;
  JsonOrdered doc = JsonOrdered::object();
  doc["id"] = c->id;
  doc["command"] = c->command;
  doc["env"] = JsonOrdered::object();
  for (const auto& [k, v] : c->env) doc["env"][k] = v;
  JsonOrdered tools = JsonOrdered::array();
  std::size_t schema_bytes = 0;
  for (const auto& t : c->tools) {
    // Aliases may grow a schema to the reader's whole node budget; writing that back out and
    // reading it again only measures memory.
    schema_bytes += json_dump(t.schema).size();
    if (schema_bytes > 64 * 1024) return 0;
    JsonOrdered one = JsonOrdered::object();
    one["name"] = t.name;
    one["description"] = t.description;
    one["schema"] = JsonOrdered::parse(json_dump(t.schema));
    tools.push_back(std::move(one));
  }
  doc["tools"] = std::move(tools);
  auto written = yaml::write_block(doc);
  if (!written) return 0;  // text the writer refuses (not UTF-8)
  auto back = host::mcp::parse_server_file(*written);
  check(back.has_value() && *back == *c, "a server description writes back and reads as the same");
  return 0;
}
