/*
 * Builds the JSON that describes tools and their rich returns, and implements the handoff,
 * descriptor-only and callable-adapter tools. Both to_json methods wrap their body in a single-key
 * object, and a command nests the control's tagged object inside its own. The tools report through
 * Result values: the handoff yields a command for others to carry out, the descriptor-only tool
 * yields an error, and the adapter passes on whatever its tool returns.
 */
#include "engine/agent/tool.hpp"

#include "engine/base/overload.hpp"
#include "engine/base/text.hpp"

namespace nuvro::agent {

namespace {

Json tagged(const char* tag, Json value) {
  Json out = Json::object();
  out[tag] = std::move(value);
  return out;
}
}  // namespace

ToolSchema ToolSchema::empty_object() {
  Json v = Json::object();
  v["type"] = "object";
  v["properties"] = Json::object();
  return {std::move(v)};
}

Json ToolSchema::property(Json type, std::string_view description) {
  Json p = Json::object();
  p["type"] = std::move(type);
  p["description"] = std::string(description);
  return p;
}

std::string_view ToolControl::kind() const {
  // Indexed by the variant's position, so this order must match Handoff, Done, Update in the
  // declaration; reordering one alone would mislabel values without a compile error.
  static constexpr std::string_view kinds[] = {"handoff", "done", "update"};
  return kinds[value.index()];
}

Json ToolControl::to_json() const {
  return std::visit(
      Overload{
          [](const Handoff& h) {
            Json body = Json::object();
            body["target"] = h.target;
            body["payload"] = h.payload;
            return tagged("Handoff", std::move(body));
          },
          [](const Done& d) { return tagged("Done", d.value); },
          [](const Update& u) {
            Json pairs = Json::array();
            // Pairs in an array keep order and repeated keys, which an object would lose: a=1 then
            // a=2 gives {"Update": [["a", 1], ["a", 2]]}.
            for (const auto& [k, v] : u.updates) pairs.push_back(Json::array({Json(k), v}));
            return tagged("Update", std::move(pairs));
          },
      },
      value);
}

std::string_view ToolReturn::kind() const {
  // Bound to the order of the variant's alternatives, as in ToolControl::kind.
  static constexpr std::string_view kinds[] = {"content", "content_and_artifact", "command"};
  return kinds[value.index()];
}

// A command holding Done with value 1 becomes {"Command": {"Done": 1}}.
Json ToolReturn::to_json() const {
  return std::visit(Overload{
                        [](const Content& c) { return tagged("Content", c.value); },
                        [](const ContentAndArtifact& c) {
                          Json body = Json::object();
                          body["content"] = c.content;
                          body["artifact"] = c.artifact;
                          return tagged("ContentAndArtifact", std::move(body));
                        },
                        [](const Command& c) { return tagged("Command", c.control.to_json()); },
                    },
                    value);
}

// The body reads target_ because the parameter has been moved from. The schema has no "required"
// list, so it obliges the model to send neither property.
HandoffTool::HandoffTool(std::string target) : target_(std::move(target)) {
  Json props = Json::object();
  props["target"] = Json{{"type", "string"}};
  props["payload"] = Json::object();
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  descriptor_ = ToolDescriptor{"handoff_" + target_, "handoff_to_" + target_,
                               "Hand off control to the " + target_ + " agent.",
                               ToolSchema{std::move(schema)}};
}

boost::asio::awaitable<Result<ToolReturn>> HandoffTool::invoke_rich(Json args,
                                                                    const ToolContext&) const {
  // The tool stands for one target; a model-supplied "target" does not redirect it.
  Json payload = nullptr;
  // Arguments that are not an object, or lack "payload", are no error: the handoff goes ahead with
  // a null payload.
  if (args.is_object()) {
    auto it = args.find("payload");
    if (it != args.end()) payload = std::move(*it);
  }
  co_return ToolReturn::command(ToolControl::handoff(target_, std::move(payload)));
}

boost::asio::awaitable<Result<Json>> DescriptorOnlyTool::invoke(Json, const ToolContext&) const {
  co_return std::unexpected(CoreError::tool(
      "tool " + nuvro::quoted(descriptor_.name) +
      " was registered as a descriptor-only strategy entry; attach an executable via "
      "guest.register_tool_factory to invoke it"));
}

CallOp ToolCallable::call(Json input, CallContext ctx) const {
  // The context lives in this frame for as long as the tool's invocation borrows it.
  ToolContext tctx{std::move(ctx), std::string()};
  // Awaited here, not returned as the tool's own operation, so that tctx outlives the invocation.
  // The tool is held through tool_, so the adapter must stay alive until this completes.
  co_return co_await tool_->invoke(std::move(input), tctx);
}

}  // namespace nuvro::agent
