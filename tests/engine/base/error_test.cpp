#include "engine/base/error.hpp"

#include <gtest/gtest.h>

namespace nuvro {

TEST(CoreError, EachKindDisplaysItsPrefixAndPayload) {
  struct Case { CoreError err; const char* text; };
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
  EXPECT_EQ((JsonError{"key must be a string", 0, 5}).text(), "key must be a string");
  EXPECT_EQ((JsonError{"trailing characters", 3, 7}).text(), "trailing characters at line 3 column 7");
}

}  // namespace nuvro
