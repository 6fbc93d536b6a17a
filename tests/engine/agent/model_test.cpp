/*
 * Checks the mock inference client and the lookup that makes a client from a provider name. The
 * client holds a fixed reply and a provider kind; its answer ignores the request and reports
 * output tokens worked out from the reply alone. The lookup compares names exactly and gives
 * either a client or an inference error, with one text for a known provider that is not wired in
 * and another for an unknown name.
 */
#include "agent_fixture.hpp"
#include "engine/agent/model.hpp"
#include "engine/base/text.hpp"

namespace nuvro::agent::testing {
namespace {

using Mock = AgentTest;

TEST_F(Mock, TheStockReplyCostsTenOutputTokensWhateverTheRequest) {
  MockInferenceClient client;
  EXPECT_EQ(client.reply(), "[mock] PyAgent.run_turn smoke response");
  EXPECT_EQ(client.provider_kind(), 0);
  InferenceRequest big;
  big.model = "anything";
  big.messages = {{ChatRole::System, std::string(10000, 'x')}, {ChatRole::User, "hi"}};
  // The limit is not applied: the reply still costs 10 tokens and still ends with Stop. It has 38
  // characters, and 38 / 4 = 9.5 rounds up to 10.
  big.token_limit = 1;
  for (InferenceRequest req : {InferenceRequest{}, big}) {
    auto r = run(client.complete(std::move(req)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (InferenceResponse{"[mock] PyAgent.run_turn smoke response", {}, {0, 10, 0, 0},
                                     core::FinishReason::Stop}));
  }
}

TEST_F(Mock, OutputTokensAreCodePointsDividedByFourRoundedUp) {
  struct Case {
    std::string reply;
    std::uint32_t tokens;
  };
  // Five characters give 5 / 4 rounded up, so 2. The last two rows tell characters from bytes:
  // counting bytes, the six-byte reply would cost 2 and the five emoji, 20 bytes, would cost 5.
  for (const Case& c : {Case{"", 0}, Case{"a", 1}, Case{"abcd", 1}, Case{"abcde", 2},
                        Case{"\u00e9\u00e8\u00e0", 1},           // six bytes, three characters
                        Case{"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", 2}}) {
    MockInferenceClient client(c.reply, 3);
    EXPECT_EQ(client.provider_kind(), 3);
    auto r = run(client.complete({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->usage, (core::TokenUsage{0, c.tokens, 0, 0})) << c.reply;
    EXPECT_EQ(r->text, c.reply);
    EXPECT_TRUE(r->tool_calls.empty());
  }
}

}  // namespace
}  // namespace nuvro::agent::testing

namespace nuvro::agent::testing {
namespace {

TEST(InferenceClientFor, OnlyTheExactNameMockGivesAClient) {
  auto mock = inference_client_for("mock");
  ASSERT_TRUE(mock);
  auto* m = dynamic_cast<const MockInferenceClient*>(mock->get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->reply(), kMockReply);
  EXPECT_EQ(m->provider_kind(), 0);

  EXPECT_EQ(inference_client_for("openai").error().display(),
            "inference call failed: inference provider \"openai\" is not wired into py-bindings yet; enable the "
            "provider-openai feature on nuvro-agents-agent and extend crate::inference::build_inference_client. "
            "Use \"mock\" for smoke tests.");
  for (std::string_view known : {"anthropic", "gemini"})
    EXPECT_EQ(inference_client_for(known).error().kind(), CoreError::Kind::Inference);
  // Names are neither trimmed nor changed in case, so "OpenAI" is unknown although "openai" is
  // known.
  for (std::string_view name : {"Mock", "OpenAI", "", "mock "})
    EXPECT_EQ(inference_client_for(name).error().display(),
              "inference call failed: unknown inference provider " + quoted(name) +
                  "; expected one of mock|anthropic|openai|gemini");
}

}  // namespace
}  // namespace nuvro::agent::testing
