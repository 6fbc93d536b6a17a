/*
 * Checks that ids hash and compare by their text and that generated ids are a type prefix followed
 * by a random UUID.
 */
#include "engine/core/ids.hpp"

#include <regex>
#include <unordered_set>

#include <gtest/gtest.h>

namespace nuvro::core {
namespace {

TEST(Ids, HashDependsOnTheTextAloneAndIsStable) {
  // The literal numbers pin the hash function itself; changing it would give old ids new hashes.
  EXPECT_EQ(AgentId("a").hash(), 8186225505942432243);
  EXPECT_EQ(TeamId("a").hash(), AgentId("a").hash());
  EXPECT_EQ(AgentId("").hash(), 3476900567878811119);
  EXPECT_EQ(std::hash<AgentId>{}(AgentId("a")), std::size_t(8186225505942432243));
}

TEST(Ids, EqualityComparesTheValue) {
  EXPECT_EQ(AgentId("a1"), AgentId("a1"));
  EXPECT_NE(AgentId("a1"), AgentId("a2"));
  // The second id holds a NUL as its second character, so a comparison that stopped there would
  // wrongly call them equal.
  EXPECT_NE(AgentId("a"), AgentId(std::string("a\0", 2)));
}

template <class T>
void expect_generated(std::string_view prefix, std::size_t length) {
  // The fixed 4 is the UUID version, and [89ab] is the standard variant.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  T a = T::generate(), b = T::generate();
  EXPECT_NE(a, b);
  const std::string& v = a.value();
  EXPECT_EQ(v.size(), length) << v;
  // This must stop on failure, since the substr below throws if the value is shorter than the
  // prefix.
  ASSERT_EQ(v.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::regex_match(v.substr(prefix.size()), uuid)) << v;
}

TEST(Ids, GenerateGivesThePrefixAndAVersion4Uuid) {
  // Each length is the prefix plus 36 for the UUID: "agent-" gives 6 + 36 = 42.
  expect_generated<AgentId>("agent-", 42);
  expect_generated<TeamId>("team-", 41);
  expect_generated<DepartmentId>("dept-", 41);
  expect_generated<OrgId>("org-", 40);
  expect_generated<WorkflowId>("wf-", 39);
  expect_generated<RunId>("run-", 40);
  expect_generated<ToolId>("tool-", 41);
  expect_generated<SkillId>("skill-", 42);
  expect_generated<HarnessId>("harness-", 44);
  expect_generated<PersonaId>("persona-", 44);
  expect_generated<ToolSetId>("toolset-", 44);
}

}  // namespace
}  // namespace nuvro::core
