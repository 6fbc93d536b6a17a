#pragma once
// MCP server descriptions (one YAML file per server in the mcp folder) and the bridge that
// hands tool calls to an installed mock handler; there is no transport to a real server.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

struct MCPToolSpec {
  std::string name;
  std::string description;
  Json schema;  // null when not given
  bool operator==(const MCPToolSpec&) const = default;
};

struct MCPServerConfig {
  std::string id;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::vector<MCPToolSpec> tools;
  bool operator==(const MCPServerConfig&) const = default;
};

// Answers a tool call in place of a server: a JSON result or an Mcp error.
class McpMockHandler {
 public:
  virtual ~McpMockHandler() = default;
  virtual HostResult<Json> call(const std::string& name, const Json& args) = 0;
};

// Copies share one handler slot.
class McpBridge {
 public:
  McpBridge() : McpBridge(MCPServerConfig{}) {}
  explicit McpBridge(MCPServerConfig config) : config_(std::move(config)), slot_(std::make_shared<Slot>()) {}

  // Replaces any handler installed before.
  void set_mock(std::shared_ptr<McpMockHandler> handler) const;
  // The handler's answer; without one Mcp "M8 ships only a stub transport — …". The slot's lock
  // is held only to take the handler, never during the call. Never suspends.
  boost::asio::awaitable<HostResult<Json>> call(std::string name, Json args) const;
  const std::vector<MCPToolSpec>& tools() const { return config_.tools; }
  const MCPServerConfig& config() const { return config_; }
  // The installed handler, if any (taken under the lock).
  std::shared_ptr<McpMockHandler> handler() const;
  // f(handler) when this bridge alone holds the slot and the slot alone holds the handler
  // (what a collector walking the bridge may visit); else 0.
  template <class F>
  int with_sole_handler(F&& f) const {
    if (!slot_ || slot_.use_count() != 1) return 0;
    std::lock_guard guard(slot_->lock);
    if (!slot_->handler || slot_->handler.use_count() != 1) return 0;
    return f(*slot_->handler);
  }

 private:
  struct Slot {
    mutable std::mutex lock;
    std::shared_ptr<McpMockHandler> handler;
  };
  MCPServerConfig config_;
  std::shared_ptr<Slot> slot_;
};

namespace mcp {

// One server file's text; the error is the reader's message with its position.
std::expected<MCPServerConfig, std::string> parse_server_file(std::string_view text);
// Every "yaml"/"yml" entry directly in the folder, sorted stably by id; a missing folder gives
// none. The first file that cannot be read (Io) or parsed (Yaml) ends the load.
HostResult<std::vector<MCPServerConfig>> load_mcp_servers(const std::filesystem::path& folder);

}  // namespace mcp

}  // namespace nuvro::host
