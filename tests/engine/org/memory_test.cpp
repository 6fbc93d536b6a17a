/*
 * Checks which namespaces one agent may write to and what it gets when it reads them back. The
 * helpers reduce asynchronous results to plain values: put gives "ok" or the error text, and ids
 * gives the listed ids in the order the store returned them. Tests build their own store, because
 * items stay in the instance that took them, and both a team and the write permission must be set
 * before a team write succeeds. Reading an agent namespace mixes in the team's items, so the merge
 * tests fill both namespaces before they list.
 */
#include "engine/org/memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::org {
namespace {

using core::MemoryItem;
using core::MemoryNamespace;
using test_support::run;

// Without an id the timestamp doubles as one, so an expected list such as {"50", "40"} shows the
// time order directly.
MemoryItem item(MemoryNamespace ns, std::int64_t ts, std::string id = "") {
  MemoryItem i;
  i.id = id.empty() ? std::to_string(ts) : std::move(id);
  i.ns = std::move(ns);
  i.timestamp_ms = ts;
  return i;
}

// Both outcomes become text, which lets one table hold accepted and refused writes side by side.
std::string put(const NamespacedMemory& m, MemoryItem i) {
  auto r = run(m.put(std::move(i)));
  return r ? "ok" : r.error().display();
}

// A failed list is recorded as a test failure and then gives an empty vector, so the caller
// carries on instead of reading a missing value.
std::vector<std::string> ids(const NamespacedMemory& m, const MemoryNamespace& ns, std::size_t limit = 100) {
  auto r = run(m.list(ns, limit));
  EXPECT_TRUE(r);
  std::vector<std::string> out;
  if (r)
    for (auto& i : *r) out.push_back(i.id);
  return out;
}

// The owner is fixed as agent a1 in org o1, and the expected denial texts rely on that agent id.
NamespacedMemory store(std::optional<std::string> team, bool allow) {
  NamespacedMemory m("o1", "a1");
  if (team) m.team(*team);
  m.allow_team_write(allow);
  return m;
}

TEST(NamespacedMemory, WritesGoOnlyToTheAgentsOwnAndAnAllowedTeamNamespace) {
  const struct {
    const char* what;
    std::optional<std::string> team;
    bool allow;
    MemoryNamespace target;
    const char* expect;
  } cases[] = {
      {"own namespace", std::nullopt, false, MemoryNamespace::agent("a1"), "ok"},
      {"another agent", std::nullopt, false, MemoryNamespace::agent("a2"), "policy denied: agent a1 cannot write to a2"},
      {"ids compare exactly", std::nullopt, false, MemoryNamespace::agent("A1"), "policy denied: agent a1 cannot write to A1"},
      {"team, writes not allowed", "t1", false, MemoryNamespace::team("t1"), "policy denied: write to team namespace t1 denied"},
      {"team allowed but none set", std::nullopt, true, MemoryNamespace::team("t1"), "policy denied: write to team namespace t1 denied"},
      {"another team", "t1", true, MemoryNamespace::team("t2"), "policy denied: write to team namespace t2 denied"},
      {"own team, allowed", "t1", true, MemoryNamespace::team("t1"), "ok"},
      {"own org", "t1", true, MemoryNamespace::org("o1"), "policy denied: agents cannot write to org-level memory"},
      {"another org", std::nullopt, false, MemoryNamespace::org("o2"), "policy denied: agents cannot write to org-level memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store per case keeps an earlier accepted write out of the read-back below.
    NamespacedMemory m = store(c.team, c.allow);
    EXPECT_EQ(put(m, item(c.target, 1, "x")), c.expect);
    // A refused write leaves nothing behind; a stored one reads back.
    const bool stored = std::string(c.expect) == "ok";
    EXPECT_EQ(ids(m, c.target), stored ? std::vector<std::string>{"x"} : std::vector<std::string>{});
  }
}

TEST(NamespacedMemory, AnAgentReadMergesTheTeamNewestFirstAndCutsToTheLimit) {
  NamespacedMemory m = store("t1", true);
  for (std::int64_t ts : {10, 30, 50}) ASSERT_EQ(put(m, item(MemoryNamespace::agent("a1"), ts)), "ok");
  for (std::int64_t ts : {20, 40}) ASSERT_EQ(put(m, item(MemoryNamespace::team("t1"), ts)), "ok");
  // Five items are visible, 10 to 50, and a limit of 4 drops the oldest after merging, so the
  // team's 40 and 20 interleave with the agent's own.
  EXPECT_EQ(ids(m, MemoryNamespace::agent("a1"), 4), (std::vector<std::string>{"50", "40", "30", "20"}));
  // The team's own read is the backing store's answer, unmerged.
  EXPECT_EQ(ids(m, MemoryNamespace::team("t1"), 1), std::vector<std::string>{"40"});
  // Any agent namespace merges the team's items in.
  EXPECT_EQ(ids(m, MemoryNamespace::agent("a2")), (std::vector<std::string>{"40", "20"}));
  // Org reads take no team items, although two are stored at this point.
  EXPECT_EQ(ids(m, MemoryNamespace::org("o1")), std::vector<std::string>{});
}

TEST(NamespacedMemory, EqualTimesPutTheAgentsOwnItemFirst) {
  NamespacedMemory m = store("t1", true);
  // The team item is written first, so write order alone cannot explain the agent's item leading
  // the result.
  ASSERT_EQ(put(m, item(MemoryNamespace::team("t1"), 5, "team")), "ok");
  ASSERT_EQ(put(m, item(MemoryNamespace::agent("a1"), 5, "own")), "ok");
  EXPECT_EQ(ids(m, MemoryNamespace::agent("a1")), (std::vector<std::string>{"own", "team"}));
}

TEST(NamespacedMemory, TwoStoresForOneAgentShareNothing) {
  NamespacedMemory one("default", "a1"), two("default", "a1");
  ASSERT_EQ(put(one, item(MemoryNamespace::agent("a1"), 1)), "ok");
  EXPECT_EQ(ids(two, MemoryNamespace::agent("a1")), std::vector<std::string>{});
}

TEST(NamespacedMemory, DebugFormQuotesTheId) {
  EXPECT_EQ(namespace_debug(MemoryNamespace::team("t1")), R"(Team(TeamId("t1")))");
  // A quote inside the id comes out escaped with a backslash, so the id's end stays unambiguous.
  EXPECT_EQ(namespace_debug(MemoryNamespace::agent("a\"b")), R"(Agent(AgentId("a\"b")))");
  EXPECT_EQ(namespace_debug(MemoryNamespace::org("o")), R"(Org(OrgId("o")))");
}

}  // namespace
}  // namespace nuvro::org
