#include <string>

#include <gtest/gtest.h>

#include "engine/net/api_key.hpp"

namespace nuvro::net {
namespace {

TEST(ApiKeyTest, PrefixesAreExactAndTheRestMayBeEmpty) {
  using S = ApiKey::Source;
  const struct {
    std::string text;
    S source;
    std::string value;
  } cases[] = {
      {"env:OPENAI_API_KEY", S::Env, "OPENAI_API_KEY"}, {"env:", S::Env, ""},
      {"file:/run/key", S::File, "/run/key"},           {"file:", S::File, ""},
      {"ENV:X", S::Literal, "ENV:X"},                   {"File:/k", S::Literal, "File:/k"},
      {"sk-123", S::Literal, "sk-123"},                 {"", S::Literal, ""},
      {" env:X", S::Literal, " env:X"},                 {"env:file:x", S::Env, "file:x"},
  };
  for (const auto& c : cases) {
    const ApiKey k = ApiKey::parse(c.text);
    EXPECT_EQ(k.source(), c.source) << c.text;
    EXPECT_EQ(k.value(), c.value) << c.text;
  }
}

}  // namespace
}  // namespace nuvro::net
