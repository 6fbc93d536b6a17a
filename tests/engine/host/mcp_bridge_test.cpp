// The MCP bridge's handler slot: a call keeps the handler it took, and replacing the handler
// never waits for a call in progress.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/host/mcp.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::host {
namespace {

// Answers with its tag; the gated one waits inside its call until released.
class Tagged final : public McpMockHandler {
 public:
  explicit Tagged(std::string tag, std::shared_future<void> gate = {}) : tag_(std::move(tag)), gate_(std::move(gate)) {}
  HostResult<Json> call(const std::string& name, const Json& args) override {
    entered.set_value();
    if (gate_.valid()) gate_.wait();
    return Json::object({{"tag", tag_}, {"name", name}, {"args", args}});
  }
  std::promise<void> entered;

 private:
  std::string tag_;
  std::shared_future<void> gate_;
};

McpBridge bridge() { return McpBridge(MCPServerConfig{"fs", {"npx", "srv"}, {}, {MCPToolSpec{"read", "", Json()}}}); }

TEST(McpBridge, WithoutAHandlerACallFailsWithTheStubMessage) {
  auto r = test_support::run(bridge().call("read_file", Json()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HostError::Kind::Mcp);
  EXPECT_EQ(r.error().display(),
            "mcp error: M8 ships only a stub transport \u2014 no mock handler installed for `fs` (call=read_file)");
}

TEST(McpBridge, CopiesShareTheSlotAndALaterHandlerReplacesTheFirst) {
  McpBridge b = bridge();
  const McpBridge copy = b;
  b.set_mock(std::make_shared<Tagged>("first"));
  copy.set_mock(std::make_shared<Tagged>("second"));
  auto r = test_support::run(b.call("t", Json(1)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["tag"], "second");
  EXPECT_EQ((*r)["name"], "t");
}

TEST(McpBridge, ReplacingTheHandlerDuringACallNeitherWaitsNorChangesThatCall) {
  McpBridge b = bridge();
  std::promise<void> release;
  auto gated = std::make_shared<Tagged>("gated", release.get_future().share());
  auto entered = gated->entered.get_future();
  b.set_mock(gated);
  gated.reset();
  auto running = std::async(std::launch::async, [&] { return test_support::run(b.call("slow", Json())); });
  entered.wait();
  b.set_mock(std::make_shared<Tagged>("next"));  // returns while the call is still inside its handler
  release.set_value();
  auto first = running.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["tag"], "gated");
  auto second = test_support::run(b.call("t", Json()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["tag"], "next");
}

}  // namespace
}  // namespace nuvro::host
