/*
 * Pins how engine errors turn into text and how an attached cause travels with them. A cause is a
 * shared, immutable payload: it survives copying, moving and wrapping in the SDK and channel
 * errors, yet takes no part in the display text or in equality. The checks therefore compare cause
 * pointers, not payload values.
 */
#include "engine/base/error.hpp"

#include <gtest/gtest.h>

#include "engine/agent_sdk/errors.hpp"
#include "engine/channel/error.hpp"

namespace nuvro {

// The bindings derive the cause (a Python exception); here, any payload shows it travels.
struct TestCause : ErrorCause {
  explicit TestCause(int i) : id(i) {}
  int id;
};

TEST(CoreError, EachKindDisplaysItsPrefixAndPayload) {
  struct Case { CoreError err; const char* text; };
  // The serialization row is the one built from a structured JsonError, so its text also ends in
  // the position.
  const Case cases[] = {
      {CoreError::budget("tokens"), "budget exceeded: tokens"},
      {CoreError::strategy("x"), "strategy resolution failed: x"},
      {CoreError::tool("boom"), "tool invocation failed: boom"},
      {CoreError::memory("x"), "memory operation failed: x"},
      {CoreError::inference("x"), "inference call failed: x"},
      {CoreError::policy("x"), "policy denied: x"},
      {CoreError::workflow("x"), "workflow error: x"},
      {CoreError::harness("x"), "harness error: x"},
      {CoreError::serialization({"EOF while parsing a value", 3, 7}),
       "serialization error: EOF while parsing a value at line 3 column 7"},
      {CoreError::internal("x"), "internal: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}

TEST(JsonError, LineZeroMeansNoPosition) {
  // A line of 0 suppresses the whole position, even though the column here is 5.
  EXPECT_EQ((JsonError{"key must be a string", 0, 5}).text(), "key must be a string");
  EXPECT_EQ((JsonError{"trailing characters", 3, 7}).text(), "trailing characters at line 3 column 7");
}

TEST(ErrorCause, TravelsWithTheErrorAndStaysOutOfItsValue) {
  auto cause = std::make_shared<const TestCause>(7);
  CoreError plain = CoreError::tool("boom");
  EXPECT_EQ(plain.cause(), nullptr);  // an engine error of its own has none

  // Called on an lvalue, so `plain` must keep its empty cause and can serve as the reference for
  // the equality check below.
  CoreError caused = plain.with_cause(cause);
  EXPECT_EQ(caused.cause(), cause);
  EXPECT_EQ(plain.cause(), nullptr);  // the copying form leaves the original alone
  EXPECT_EQ(caused.display(), "tool invocation failed: boom");
  EXPECT_EQ(caused, plain);  // same kind and text: equal, whatever caused them

  CoreError copied = caused;
  // The move takes over the reference `copied` held. Had it only copied the pointer, the count
  // below would be four.
  CoreError moved = std::move(copied);
  EXPECT_EQ(moved.cause(), cause);
  EXPECT_EQ(cause.use_count(), 3);  // the test's, `caused`'s and `moved`'s
}

TEST(ErrorCause, WrappingErrorsKeepTheInnerCause) {
  auto cause = std::make_shared<const TestCause>(1);
  // The cause is attached to the inner error before wrapping; the wrapper must report the same
  // pointer as the error it holds.
  auto sdk = agent_sdk::HarnessError::sdk(agent_sdk::AgentSdkError::other("run: x").with_cause(cause));
  EXPECT_EQ(sdk.cause(), cause);
  EXPECT_EQ(sdk.sdk_error()->cause(), cause);
  auto channel = channel::ChannelError::core(CoreError::internal("x").with_cause(cause));
  EXPECT_EQ(channel.cause(), cause);
  EXPECT_EQ(channel.core_error()->cause(), cause);
}

}  // namespace nuvro
