/*
 * Checks what two tool strategies offer for a user text: StaticToolStrategy hands back its whole
 * list, KeywordToolStrategy the entries with a keyword found in the text. The fixture's
 * select_refs runs the asynchronous select() to its end with a new context and budget, and the
 * fixture's own select reduces the resulting references to names for comparison.
 */
#include "agent_fixture.hpp"
#include "engine/agent/tool_strategy.hpp"

namespace nuvro::agent::testing {
namespace {


// The id differs from the name, so a check on one can't pass by reading the other.
ToolDescriptor descriptor(std::string name) {
  return ToolDescriptor{"id-" + name, name, "", ToolSchema::empty_object()};
}

class ToolStrategiesTest : public AgentTest {
 protected:
  std::vector<std::string> select(const prompt::ToolStrategy& s, std::string user) {
    auto refs = select_refs(s, std::move(user));
    std::vector<std::string> names;
    for (const auto& r : refs) names.push_back(r.name);
    return names;
  }
  std::vector<prompt::ToolRef> select_refs(const prompt::ToolStrategy& s, std::string user) {
    // The strategy and the text are passed as parameters instead of captures: a coroutine keeps
    // its parameters in its frame, while captures would die with the temporary lambda. The
    // strategy is held by reference and must outlive run().
    return run([](const prompt::ToolStrategy& s,
                  std::string user) -> asio::awaitable<std::vector<prompt::ToolRef>> {
      prompt::StrategyContext ctx;
      ctx.agent_id = "a";
      ctx.turn.user = std::move(user);
      core::TokenBudget budget(100);
      auto r = co_await s.select(ctx, budget);
      EXPECT_EQ(budget.remaining, 100u);  // nothing is debited
      co_return std::move(r).value();
    }(s, std::move(user)));
  }
};

TEST_F(ToolStrategiesTest, AStaticStrategyOffersEveryToolInOrderWhateverTheText) {
  StaticToolStrategy s({std::make_shared<DescriptorOnlyTool>(descriptor("c")),
                        std::make_shared<DescriptorOnlyTool>(descriptor("a")),
                        std::make_shared<DescriptorOnlyTool>(descriptor("b"))});
  const std::vector<std::string> expected = {"c", "a", "b"};
  EXPECT_EQ(select(s, "anything"), expected);
  EXPECT_EQ(select(s, ""), expected);
  EXPECT_TRUE(select(StaticToolStrategy({}), "x").empty());
}

TEST_F(ToolStrategiesTest, AStaticStrategysHandlesShareItsTools) {
  auto tool = std::make_shared<DescriptorOnlyTool>(descriptor("search"));
  StaticToolStrategy s({tool});
  auto refs = select_refs(s, "");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].id, "id-search");
  auto* handle = dynamic_cast<ToolCallable*>(refs[0].handle.get());
  ASSERT_NE(handle, nullptr);
  // Pointer equality: the handle refers to the same tool object, not to a copy.
  EXPECT_EQ(handle->tool(), tool);
  // rfind with position 0 can only match at the start, which makes this a prefix check.
  EXPECT_EQ(display(call(refs[0].handle, nullptr)).rfind("tool invocation failed: tool \"search\"", 0),
            0u);
}

// Each entry is tested on its own and can hit through one keyword of several. Two matching entries
// of the same name yield two references, so "rainy and sunny" gives weather twice; the entry
// without keywords is not chosen by any row.
TEST_F(ToolStrategiesTest, AKeywordStrategySelectsByCaseFoldedSubstring) {
  KeywordToolStrategy s({{descriptor("weather"), {"Forecast", "RAIN"}},
                         {descriptor("never"), {}},
                         {descriptor("season"), {"ÉTÉ"}},
                         {descriptor("city"), {"i\u0307stanbul"}},
                         {descriptor("weather"), {"sunny"}}});
  struct Case {
    const char* user;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"will it rain tomorrow?", {"weather"}},
      {"FORECAST please", {"weather"}},
      {"sunny", {"weather"}},  // the second entry of that name, looked up on its own
      {"brainstorm", {"weather"}},  // no word boundaries
      {"cloudy", {}},
      {"un été chaud", {"season"}},
      {"\u0130STANBUL trip", {"city"}},  // full lower-casing: İ gives i + U+0307
      {"rainy and sunny", {"weather", "weather"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select(s, c.user), c.names) << c.user;
}

TEST_F(ToolStrategiesTest, AnEmptyKeywordSelectsItsToolForEveryText) {
  KeywordToolStrategy s({{descriptor("a"), {"zzz"}}, {descriptor("b"), {""}}});
  EXPECT_EQ(select(s, ""), std::vector<std::string>{"b"});
  EXPECT_EQ(select(s, "zzz"), (std::vector<std::string>{"a", "b"}));
}

// The strategy holds descriptors without code to run, so a selected tool can be labelled and
// listed, but calling it ends in the error that says how to attach an executable.
TEST_F(ToolStrategiesTest, KeywordSelectionsAreDescriptorOnlyTools) {
  KeywordToolStrategy s({{descriptor("lookup"), {"x"}}});
  auto refs = select_refs(s, "x");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].id, "id-lookup");
  EXPECT_EQ(refs[0].handle->label(), "lookup");
  EXPECT_EQ(
      display(call(refs[0].handle, nullptr)),
      "tool invocation failed: tool \"lookup\" was registered as a descriptor-only strategy entry; "
      "attach an executable via guest.register_tool_factory to invoke it");
}

}  // namespace
}  // namespace nuvro::agent::testing
