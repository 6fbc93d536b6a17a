#pragma once
// Hooks: a registry of handlers bound to host events and phases, a dispatcher that runs every
// matching hook as its own task under a time limit, and the two built-in handlers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

enum class HookWhen : std::uint8_t { Pre, Post, Both };
std::optional<HookWhen> parse_hook_when(std::string_view text);
std::string_view hook_when_text(HookWhen w);

using BuiltinHandler = std::function<HostResult<Json>(const Json& payload)>;

struct BuiltinTarget {
  std::string label;
  std::shared_ptr<const BuiltinHandler> handler;
};
// A built-in handler, or the description of an outside callable (not runnable here).
using HookTarget = std::variant<BuiltinTarget, Json>;

struct RegisteredHook {
  std::string id;
  std::string event;
  HookTarget target;
  std::map<std::string, Json> match;
  std::uint64_t timeout_ms = 1000;
  HookWhen when = HookWhen::Pre;
};

struct HookResult {
  std::string hook_id;
  std::string event;
  HookWhen when = HookWhen::Pre;
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
  std::optional<Json> output;
};

// A shared handle: copies see one list and one built-in table behind one lock.
class HookRegistry {
 public:
  HookRegistry();
  std::shared_ptr<const BuiltinHandler> builtin(std::string_view name) const;
  void register_hook(RegisteredHook hook) const;
  std::vector<RegisteredHook> hooks() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class HookDispatcher {
 public:
  explicit HookDispatcher(HookRegistry registry) : registry_(std::move(registry)) {}
  const HookRegistry& registry() const { return registry_; }
  // Starts every matching hook on the current runtime before awaiting any; results in
  // registration order, less hooks whose task ended abnormally. Never fails.
  boost::asio::awaitable<std::vector<HookResult>> dispatch(std::string event, HookWhen when, Json payload) const;

 private:
  HookRegistry registry_;
};

// True when `match` is empty, or the payload is an object holding each member strictly equal.
bool hook_matches(const std::map<std::string, Json>& match, const Json& payload);

namespace hooks {
// {"text": the payload's text with credential shapes replaced by "[REDACTED]"}.
HostResult<Json> redact_secrets(const Json& payload);
// Appends the entry as one compact line to the payload's path and gives {"wrote": path}. When
// `dispatched` (the payload came with an event), only a ".jsonl" file is written and a link
// there is not followed.
HostResult<Json> record_to_jsonl(const Json& payload, bool dispatched = false);
}  // namespace hooks

}  // namespace nuvro::host
