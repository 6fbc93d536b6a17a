// The `agent_sdk` submodule: its classes (placeholders until the agent-SDK sessions are bound) and
// `invoke_tool`, which runs a described guest tool through the engine's tool interface.
#include <memory>
#include <optional>
#include <string>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/tool.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {
namespace {

boost::asio::awaitable<Result<Json>> run_tool(std::shared_ptr<PyToolAdapter> tool, Json args,
                                              agent::ToolContext ctx) {
  co_return co_await tool->invoke(std::move(args), ctx);
}

PyObject* invoke_tool(std::string key, Json args, PyObject* ctx_arg) {
  std::optional<core::CallContext> ctx = call_context_from_py(ctx_arg);
  if (!ctx) return nullptr;
  std::optional<GuestTool> entry = guest_tool_lookup(key);
  if (!entry) {
    raise_not_registered("nuvro tool", key);
    return nullptr;
  }
  auto tool = std::make_shared<PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target));
  agent::ToolContext tool_ctx{std::move(*ctx), "agent-sdk"};
  return future_into_py(run_tool(std::move(tool), std::move(args), std::move(tool_ctx)),
                        [](Json&& v) { return json_to_py(v); });
}

PyMethodDef g_invoke_tool = function<&invoke_tool>(
    "invoke_tool", {"key", "args", "ctx"}, 2, {},
    "invoke_tool(key, args, ctx=None)\n--\n\n"
    "Invokes the tool guest registered under `key` (with a descriptor) and returns its result.\n"
    "This is the bridge through which such a tool runs as an in-process custom tool of an agent\n"
    "SDK. Asynchronous: it runs through the engine's tool interface and returns an awaitable.");

}  // namespace

int register_agent_sdk_module(PyObject* parent) {
  Ref m = new_submodule("agent_sdk");
  if (!m || add_placeholder_classes(m.get(), "agent_sdk") < 0 || add_function(m.get(), &g_invoke_tool) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
