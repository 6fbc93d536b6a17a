// The mock agent-SDK backend: its fixed exchange and the session's pending prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/agent_sdk/backend.hpp"
#include "engine/agent_sdk/errors.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::agent_sdk {
namespace {

class MockBackendTest : public test_support::RuntimeTest {
 protected:
  MockBackendTest() : RuntimeTest("sdk-mock", "sdk-mock-blk") {}

  // Moves the stream into the coroutine's parameter, so that it stays alive across suspensions,
  // and reads until next() gives no item. The double dereference unwraps the optional and then the
  // result, so the stream must carry messages only, not errors.
  std::vector<AgentSdkMessage> drain(MessageStreamBox s) {
    return run([](MessageStreamBox s) -> asio::awaitable<std::vector<AgentSdkMessage>> {
      std::vector<AgentSdkMessage> out;
      for (;;) {
        auto item = co_await s->next();
        if (!item) break;
        out.push_back(std::move(**item));
      }
      co_return out;
    }(std::move(s)));
  }

  // Expects the assistant message second and a text block first in it. at() and std::get throw on
  // another shape, which fails the test at that point.
  std::string answer(const std::vector<AgentSdkMessage>& ms) {
    return std::get<block::Text>(std::get<message::Assistant>(ms.at(1)).blocks.at(0)).text;
  }
};

TEST_F(MockBackendTest, RunAnswersWithSystemAssistantAndResult) {
  MockBackend b;
  EXPECT_EQ(b.name(), "mock");
  EXPECT_TRUE(run(b.check()));
  QueryRequest req;
  req.prompt = "hi";
  req.options.allowed_tools = {"Read"};
  req.options.mcp_servers["zeta"] = {};
  // Inserted after zeta, yet reported first: the system message lists the server names in sorted
  // order.
  req.options.mcp_servers["alpha"] = {};
  auto ms = drain(std::move(*run(b.run(req))));
  ASSERT_EQ(ms.size(), 3u);
  const auto& sys = std::get<message::System>(ms[0]);
  EXPECT_EQ(sys.subtype, "init");
  EXPECT_EQ(sys.session_id, "mock-session");
  EXPECT_EQ(sys.tools, std::vector<std::string>{"Read"});
  EXPECT_EQ(sys.mcp_servers, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(sys.model, std::nullopt);
  EXPECT_EQ(std::get<message::Assistant>(ms[1]).blocks.size(), 1u);
  // The default reply is the prompt behind a fixed [mock] tag; the same text is repeated in the
  // result summary.
  EXPECT_EQ(answer(ms), "[mock] hi");
  const ResultSummary& r = std::get<message::Result>(ms[2]).summary;
  EXPECT_EQ(r.subtype, "success");
  EXPECT_EQ(r.result, "[mock] hi");
  EXPECT_EQ(r.session_id, "mock-session");
  EXPECT_EQ(r.num_turns, 1u);
  EXPECT_EQ(r.duration_ms, 0u);
  EXPECT_EQ(r.cost_usd, 0.0);
  EXPECT_EQ(r.usage, (UsageSummary{1, 1, 0, 0}));
  EXPECT_FALSE(r.is_error);
}

// A fixed reply replaces the echo of the prompt. A tool name adds a use and a result block after
// the text, tied together by the id mock-tool-1, and leaves the summary's text alone.
TEST_F(MockBackendTest, ReplyAndToolSettingsShapeTheAnswer) {
  MockBackend b(MockSettings{"fixed", "grep"});
  QueryRequest req;
  req.prompt = "ignored";
  auto ms = drain(std::move(*run(b.run(req))));
  const auto& blocks = std::get<message::Assistant>(ms.at(1)).blocks;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(std::get<block::Text>(blocks[0]).text, "fixed");
  EXPECT_EQ(std::get<block::ToolUse>(blocks[1]), (block::ToolUse{"mock-tool-1", "grep", Json::object()}));
  EXPECT_EQ(std::get<block::ToolResult>(blocks[2]), (block::ToolResult{"mock-tool-1", Json("ok"), false}));
  EXPECT_EQ(std::get<message::Result>(ms[2]).summary.result, "fixed");
}

// The session holds one pending prompt. send() overwrites it, so a is lost once b is sent, and
// stream() reads it without clearing it: a second stream answers b again, and so does one opened
// after close(). An initial prompt given to open_session fills the same place.
TEST_F(MockBackendTest, SessionStreamsAnswerThePromptSentLastAndKeepIt) {
  MockBackend b;
  SessionHandleRef s = std::move(*run(b.open_session(SessionSpec{}, std::nullopt)));
  EXPECT_TRUE(s->session_id().starts_with("agent-sess-"));
  // 11 is the length of the agent-sess- prefix; 36 more characters follow it.
  EXPECT_EQ(s->session_id().size(), 11u + 36u);
  EXPECT_EQ(answer(drain(std::move(*run(s->stream())))), "[mock] ");
  ASSERT_TRUE(run(s->send("a")));
  ASSERT_TRUE(run(s->send("b")));
  EXPECT_EQ(answer(drain(std::move(*run(s->stream())))), "[mock] b");
  EXPECT_EQ(answer(drain(std::move(*run(s->stream())))), "[mock] b");
  EXPECT_TRUE(run(s->close()));
  EXPECT_EQ(answer(drain(std::move(*run(s->stream())))), "[mock] b");

  SessionHandleRef first = std::move(*run(b.open_session(SessionSpec{}, std::string("start"))));
  EXPECT_EQ(answer(drain(std::move(*run(first->stream())))), "[mock] start");
  EXPECT_NE(first->session_id(), s->session_id());
}

// The two error types word similar cases differently: a quota error reads agent-sdk session quota
// reached (3) in one and session quota reached (16) in the other. HarnessError::sdk passes the
// wrapped error's text on without a prefix of its own. The harness tests compare against several
// of these texts, so a change of wording shows up there too.
TEST(AgentSdkErrors, DisplayTheirFixedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {AgentSdkError::unavailable("x").display(), "agent-sdk backend unavailable: x"},
      {AgentSdkError::invalid_config("x").display(), "invalid agent-sdk config: x"},
      {AgentSdkError::session_not_found("x").display(), "agent-sdk session not found: x"},
      {AgentSdkError::quota_reached(3).display(), "agent-sdk session quota reached (3)"},
      {AgentSdkError::budget_exhausted("x").display(), "agent-sdk budget exhausted: x"},
      {AgentSdkError::policy_denied("x").display(), "agent-sdk policy denied: x"},
      {AgentSdkError::other("x").display(), "agent-sdk error: x"},
      {AgentSdkError::stream_closed().display(), "agent-sdk stream closed before result"},
      {AgentSdkError::cancelled().display(), "agent-sdk run cancelled"},
      {AgentSdkError::serialization("x").display(), "serialization error: x"},
      {HarnessError::invalid_request("x").display(), "invalid request: x"},
      {HarnessError::workdir_missing("/p").display(), "workdir is missing or not a directory: /p"},
      {HarnessError::session_not_found("x").display(), "session not found: x"},
      {HarnessError::quota_reached(16).display(), "session quota reached (16)"},
      {HarnessError::budget_exhausted("money").display(), "budget exhausted: money"},
      {HarnessError::policy_denied("x").display(), "policy denied: x"},
      {HarnessError::stream_closed().display(), "stream closed before result"},
      {HarnessError::sdk(AgentSdkError::other("y")).display(), "agent-sdk error: y"},
      {HarnessError::io("x").display(), "io error: x"},
      {HarnessError::serialization("x").display(), "serialization error: x"},
      {HarnessError::sandbox_not_configured().display(),
       "sandbox workspace requested but no SandboxHarness was configured"},
      {HarnessError::sandbox_workspace("x").display(), "sandbox workspace error: x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace nuvro::agent_sdk
