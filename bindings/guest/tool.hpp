#pragma once
// Python objects registered as tools with a descriptor, serving the engine's tool interface.
//
//   auto set = guest_toolset("set-id", "1.0.0", std::nullopt);   // every described tool
//   if (!set) return nullptr;                                     // KeyError / ValueError set
//
// PyToolAdapter::invoke calls `invoke(args, ctx_dict)` on the object that answers it and awaits
// a coroutine result. Which object that is, from the registered target:
//   not callable                               -> the target
//   callable without a `__call__` attribute    -> the target
//   callable with `__call__` and `invoke`      -> the target (a class defining `invoke` too)
//   callable with `__call__`, without `invoke` -> what calling it with no arguments returns,
//                                                 made once per adapter and kept
// Failures are CoreError::tool with "guest tool: ", "guest tool coroutine: ",
// "guest tool await: " or "guest tool result: " and the Python error's display.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/registry.hpp"
#include "engine/agent/tool.hpp"

namespace nuvro::py {

class PyToolAdapter final : public agent::Tool, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.traverse(visit, arg); }
  PyToolAdapter(agent::ToolDescriptor descriptor, GuestObject target)
      : descriptor_(std::move(descriptor)), target_(std::move(target)) {}

  const agent::ToolDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<Result<Json>> invoke(Json args, const agent::ToolContext& ctx) const override;

 private:
  agent::ToolDescriptor descriptor_;
  mutable GuestTarget target_;  // keeps the instance its factory made
};

// The object whose `invoke` is called (the four cases above). New reference or nullptr with the
// error set. Lock held.
Ref tool_target(GuestTarget& target);

// {"tool_call_id", ["agent_id"], "trace", "tokens_remaining", "time_ms_remaining",
//  "iterations_remaining"}, in that order. Lock held.
PyObject* tool_context_to_py(const agent::ToolContext& ctx);

// A tool set of the described tools under `keys` (all of GUEST_TOOLS, in walking order, when
// absent). The version is parsed first (ValueError); a missing key gives the KeyError
// "no guest tool registered with key "k"" and nothing is built. Null with the error set. Lock held.
std::shared_ptr<const agent::ToolSet> guest_toolset(std::string_view id, std::string_view version,
                                              const std::optional<std::vector<std::string>>& keys);

}  // namespace nuvro::py
