#pragma once
// The tool model: how a tool describes itself to a model, how an executable tool is invoked,
// what a rich tool may return, how tools are grouped and versioned, and the adapter that lets
// any tool be called as a Callable (the handle inside every ToolRef a strategy hands out).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/agent/callable.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/semver.hpp"
#include "engine/core/call_context.hpp"

namespace nuvro::agent {

// By convention a JSON-Schema object for the arguments; nothing validates it.
struct ToolSchema {
  Json value;

  // {"properties":{},"type":"object"}
  static ToolSchema empty_object();
  // One entry of "properties": {"description": description, "type": type}.
  static Json property(Json type, std::string_view description);
  bool operator==(const ToolSchema&) const = default;
};

struct ToolDescriptor {
  std::string id;
  std::string name;  // what the model calls the tool by; tool calls are matched against it
  std::string description;
  ToolSchema schema;
  bool operator==(const ToolDescriptor&) const = default;
};

// What a tool receives with each invocation.
struct ToolContext {
  CallContext call;
  std::string tool_call_id;  // the model's id of the call; empty through ToolCallable
};

// An executable tool. Shared across tasks: `descriptor` may be read from any thread and several
// `invoke`s may run at once; an implementation with state guards it itself.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual const ToolDescriptor& descriptor() const = 0;
  // The caller keeps `ctx` (and the tool) alive until the operation completes.
  virtual boost::asio::awaitable<Result<Json>> invoke(Json args, const ToolContext& ctx) const = 0;
};

using ToolHandle = std::shared_ptr<Tool>;

// ---- rich returns -----------------------------------------------------------------------------

// A control-flow command for the harness or a workflow graph. Serialised externally tagged:
// {"Handoff": {"payload": p, "target": t}}, {"Done": v}, {"Update": [[k, v], ...]}.
struct ToolControl {
  struct Handoff {
    std::string target;
    Json payload;  // null when none was given
    bool operator==(const Handoff&) const = default;
  };
  struct Done {
    Json value;
    bool operator==(const Done&) const = default;
  };
  struct Update {
    std::vector<std::pair<std::string, Json>> updates;  // list order, duplicates kept
    bool operator==(const Update&) const = default;
  };
  std::variant<Handoff, Done, Update> value;

  static ToolControl handoff(std::string target, Json payload = nullptr) {
    return {Handoff{std::move(target), std::move(payload)}};
  }
  static ToolControl done(Json v) { return {Done{std::move(v)}}; }
  static ToolControl update(std::vector<std::pair<std::string, Json>> u) {
    return {Update{std::move(u)}};
  }

  // "handoff", "done" or "update".
  std::string_view kind() const;
  Json to_json() const;
  bool operator==(const ToolControl&) const = default;
};

// What a rich tool returns. Serialised {"Content": v},
// {"ContentAndArtifact": {"artifact": a, "content": c}} or {"Command": control}.
struct ToolReturn {
  struct Content {
    Json value;
    bool operator==(const Content&) const = default;
  };
  struct ContentAndArtifact {
    Json content;   // model-visible
    Json artifact;  // out of band
    bool operator==(const ContentAndArtifact&) const = default;
  };
  struct Command {
    ToolControl control;
    bool operator==(const Command&) const = default;
  };
  std::variant<Content, ContentAndArtifact, Command> value;

  static ToolReturn content(Json v) { return {Content{std::move(v)}}; }
  static ToolReturn content_and_artifact(Json c, Json a) {
    return {ContentAndArtifact{std::move(c), std::move(a)}};
  }
  static ToolReturn command(ToolControl c) { return {Command{std::move(c)}}; }

  // "content", "content_and_artifact" or "command".
  std::string_view kind() const;
  Json to_json() const;
  bool operator==(const ToolReturn&) const = default;
};

// A tool whose invoker returns a ToolReturn. Nothing in the engine dispatches through it; the
// agent loop works with Tool.
class RichTool {
 public:
  virtual ~RichTool() = default;
  virtual const ToolDescriptor& descriptor() const = 0;
  virtual boost::asio::awaitable<Result<ToolReturn>> invoke_rich(Json args,
                                                                 const ToolContext& ctx) const = 0;
};

// Hands the conversation to a fixed target agent: id "handoff_" + T, name "handoff_to_" + T,
// description "Hand off control to the " + T + " agent.", schema with the properties "target"
// (a string) and "payload" (anything). Invoking it yields Command(Handoff{T, args["payload"]}):
// the target is always the one the tool was built for, whatever the call's "target" says.
class HandoffTool final : public RichTool {
 public:
  explicit HandoffTool(std::string target);
  const std::string& target() const { return target_; }
  const ToolDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<Result<ToolReturn>> invoke_rich(Json args,
                                                         const ToolContext& ctx) const override;

 private:
  std::string target_;
  ToolDescriptor descriptor_;
};

// ---- groups and permissions --------------------------------------------------------------------

// A named, versioned group of shared tools; immutable after construction.
class ToolSet {
 public:
  ToolSet(std::string id, Version version, std::vector<ToolHandle> tools)
      : id_(std::move(id)), tools_(std::move(tools)), version_(std::move(version)) {}

  const std::string& id() const { return id_; }
  const std::vector<ToolHandle>& tools() const { return tools_; }
  const std::string& description() const { return description_; }  // empty in every set built
  const std::optional<std::string>& author() const { return author_; }  // absent likewise
  const Version& version() const { return version_; }
  std::size_t size() const { return tools_.size(); }

 private:
  std::string id_;
  std::vector<ToolHandle> tools_;
  std::string description_;
  std::optional<std::string> author_;
  Version version_;
};

// A plain record; nothing in the engine consults it.
struct PermissionSpec {
  std::vector<std::string> depends_on;
  bool requires_explicit_grant = false;
  bool operator==(const PermissionSpec&) const = default;
};

// ---- adapters ----------------------------------------------------------------------------------

// A tool offered to the model with no executable behind it: every invocation fails with
// "tool " + quoted(name) + " was registered as a descriptor-only strategy entry; attach an
// executable via guest.register_tool_factory to invoke it" (kind Tool).
class DescriptorOnlyTool final : public Tool {
 public:
  explicit DescriptorOnlyTool(ToolDescriptor d) : descriptor_(std::move(d)) {}
  const ToolDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<Result<Json>> invoke(Json args, const ToolContext& ctx) const override;

 private:
  ToolDescriptor descriptor_;
};

// A tool as a Callable: label = the tool's name; `call` invokes the tool with the context and
// an empty tool_call_id and yields its result or error unchanged.
class ToolCallable final : public Callable {
 public:
  explicit ToolCallable(ToolHandle tool) : tool_(std::move(tool)) {}
  const ToolHandle& tool() const { return tool_; }
  CallOp call(Json input, CallContext ctx) const override;
  std::string_view label() const override { return tool_->descriptor().name; }

 private:
  ToolHandle tool_;
};

inline CallableRef make_tool_callable(ToolHandle tool) {
  return std::make_shared<ToolCallable>(std::move(tool));
}

}  // namespace nuvro::agent
