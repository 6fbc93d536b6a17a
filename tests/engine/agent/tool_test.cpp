/*
 * Exercises the tool types from both ends: calls made through the callable that wraps a tool, and
 * the plain records for descriptors, handoffs, returns, controls and tool sets. EchoTool serves as
 * the executable tool; it stores what it saw in the invocation context, and the test reads that
 * after the call has completed. The record tests need no runtime and compare compact JSON or field
 * values directly.
 */
#include "agent_fixture.hpp"
#include "engine/agent/tool.hpp"

namespace nuvro::agent::testing {
namespace {

using Tools = AgentTest;

// Records the context of each invocation and answers with its arguments.
class EchoTool final : public Tool {
 public:
  explicit EchoTool(std::string name) : d_{"id-" + name, name, "echo", ToolSchema::empty_object()} {}
  const ToolDescriptor& descriptor() const override { return d_; }
  // ctx is a reference, and the coroutine frame doesn't extend its life, so the caller must keep
  // the context alive until the result is there.
  asio::awaitable<Result<Json>> invoke(Json args, const ToolContext& ctx) const override {
    co_await rt::sleep(1ms);  // read the context after a suspension: it must still be alive
    seen_call_id = ctx.tool_call_id;
    seen_tokens = ctx.call.tokens.remaining;
    seen_agent = ctx.call.agent_id;
    // The argument string fail selects the error path; other arguments are echoed.
    if (args == Json("fail")) co_return std::unexpected(CoreError::tool("echo refused"));
    co_return args;
  }
  // Mutable because invoke() is const. The starting values differ from the ones the test expects,
  // so an invocation that never ran would show.
  mutable std::string seen_call_id = "unset";
  mutable std::uint32_t seen_tokens = 0;
  mutable std::optional<std::string> seen_agent;

 private:
  ToolDescriptor d_;
};

TEST_F(Tools, AToolCallableIsLabelledByTheToolNameAndPassesTheContextThrough) {
  auto tool = std::make_shared<EchoTool>("get_weather");
  CallableRef c = make_tool_callable(tool);
  EXPECT_EQ(c->label(), "get_weather");
  CallContext ctx;
  ctx.agent_id = "agent-1";
  ctx.tokens.remaining = 77;
  EXPECT_EQ(call(c, {{"city", "Paris"}}, ctx).value(), Json({{"city", "Paris"}}));
  EXPECT_EQ(tool->seen_call_id, "");
  EXPECT_EQ(tool->seen_tokens, 77u);
  EXPECT_EQ(tool->seen_agent, "agent-1");
  // The tool's own error comes through unchanged, without an added prefix.
  EXPECT_EQ(display(call(c, "fail")), "tool invocation failed: echo refused");
}

// The name is escaped as well as quoted: say "hi" appears as "say \"hi\"" in the message.
TEST_F(Tools, ADescriptorOnlyToolFailsNamingItselfInQuotedForm) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  for (const Case& c : {Case{"search", "\"search\""}, Case{"say \"hi\"", "\"say \\\"hi\\\"\""}}) {
    auto tool = std::make_shared<DescriptorOnlyTool>(
        ToolDescriptor{"id", c.name, "", ToolSchema::empty_object()});
    EXPECT_EQ(display(call(make_tool_callable(tool), {{"q", 1}})),
              "tool invocation failed: tool " + c.quoted +
                  " was registered as a descriptor-only strategy entry; attach an executable via "
                  "guest.register_tool_factory to invoke it");
  }
}

TEST(ToolRecords, TheEmptySchemaIsAnObjectWithoutProperties) {
  EXPECT_EQ(json_dump(ToolSchema::empty_object().value), R"({"properties":{},"type":"object"})");
}

TEST(ToolRecords, AHandoffToolDescribesItsTarget) {
  HandoffTool billing("billing");
  EXPECT_EQ(billing.target(), "billing");
  EXPECT_EQ(billing.descriptor().id, "handoff_billing");
  EXPECT_EQ(billing.descriptor().name, "handoff_to_billing");
  EXPECT_EQ(billing.descriptor().description, "Hand off control to the billing agent.");
  EXPECT_EQ(json_dump(billing.descriptor().schema.value),
            R"({"properties":{"payload":{},"target":{"type":"string"}},"type":"object"})");
  // The target is not checked; the texts are just put together around it, which is where the two
  // spaces in the last description come from.
  HandoffTool blank("");
  EXPECT_EQ(blank.descriptor().id, "handoff_");
  EXPECT_EQ(blank.descriptor().name, "handoff_to_");
  EXPECT_EQ(blank.descriptor().description, "Hand off control to the  agent.");
}

TEST_F(Tools, InvokingAHandoffToolCommandsAHandoffToItsOwnTarget) {
  auto tool = std::make_shared<HandoffTool>("billing");
  auto invoke = [&](Json args) {
    return run([](std::shared_ptr<HandoffTool> t, Json a) -> asio::awaitable<Result<ToolReturn>> {
      ToolContext ctx;
      co_return co_await t->invoke_rich(std::move(a), ctx);
    }(tool, std::move(args)));
  };
  // The target in the arguments is ignored in favour of the tool's own, so a caller can't redirect
  // the handoff; only the payload is taken over. Null arguments equal a handoff built without a
  // payload.
  EXPECT_EQ(invoke({{"target", "elsewhere"}, {"payload", {{"n", 1}}}}).value(),
            ToolReturn::command(ToolControl::handoff("billing", {{"n", 1}})));
  EXPECT_EQ(invoke(nullptr).value(), ToolReturn::command(ToolControl::handoff("billing")));
}

// The outer key names the variant. Update is written as an array of pairs, so order and repeated
// keys survive: b, a, b stays whole, where an object would keep a single b.
TEST(ToolRecords, ReturnsAndControlsSerialiseExternallyTagged) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {ToolReturn::content(nullptr).to_json(), R"({"Content":null})"},
      {ToolReturn::content_and_artifact("c", {1}).to_json(),
       R"({"ContentAndArtifact":{"artifact":[1],"content":"c"}})"},
      {ToolReturn::command(ToolControl::done(3)).to_json(), R"({"Command":{"Done":3}})"},
      {ToolControl::handoff("x").to_json(), R"({"Handoff":{"payload":null,"target":"x"}})"},
      {ToolControl::update({{"b", 1}, {"a", 2}, {"b", 3}}).to_json(),
       R"({"Update":[["b",1],["a",2],["b",3]]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dump(c.value), c.text);
  // kind() uses snake case, unlike the tags in the JSON, so the two spellings aren't
  // interchangeable.
  EXPECT_EQ(ToolReturn::content(1).kind(), "content");
  EXPECT_EQ(ToolReturn::content_and_artifact(1, 2).kind(), "content_and_artifact");
  EXPECT_EQ(ToolReturn::command(ToolControl::done(1)).kind(), "command");
  EXPECT_EQ(ToolControl::handoff("t").kind(), "handoff");
  EXPECT_EQ(ToolControl::done(1).kind(), "done");
  EXPECT_EQ(ToolControl::update({}).kind(), "update");
}

TEST(ToolRecords, AToolSetKeepsItsToolsAndItsCanonicalVersion) {
  auto v = parse_version("1.2.3-beta.1+build.7");
  ASSERT_TRUE(v);
  ToolSet set("s", *v, {std::make_shared<EchoTool>("a"), std::make_shared<EchoTool>("b")});
  // The pre-release and build parts survive the round trip through parse_version.
  EXPECT_EQ(set.version().to_string(), "1.2.3-beta.1+build.7");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.tools()[1]->descriptor().name, "b");
  EXPECT_EQ(set.description(), "");
  EXPECT_FALSE(set.author());
}

}  // namespace
}  // namespace nuvro::agent::testing
