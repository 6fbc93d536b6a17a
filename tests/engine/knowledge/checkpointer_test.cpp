/*
 * Checks the order and copy rules of the in-memory checkpointer: which snapshot wins when a key is
 * put twice, and what a fork carries over. Puts append and never overwrite, so get and latest can
 * give different answers for the same key. Calls return a result around an optional, so a missing
 * snapshot is a success holding nothing, while a missing fork source is an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/knowledge/checkpointer.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;

Snapshot snap(std::string run_id, std::uint64_t step, std::string label = "", std::map<std::string, Json> values = {}) {
  return Snapshot{CheckpointKey{"w", std::move(run_id), step}, std::move(label), std::move(values), std::int64_t(step)};
}

class CheckpointerTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only; the test that called it goes on.
  void put(Snapshot s) { ASSERT_TRUE(run(cp.put(std::move(s)))); }
  InMemoryCheckpointer cp;
};

TEST_F(CheckpointerTest, LatestIsTheGreatestStepLastPutAmongEquals) {
  put(snap("r", 2));
  put(snap("r", 5, "first five"));
  put(snap("r", 3));
  put(snap("other", 9));
  // Step 5 wins although step 3 was put later, and step 9 belongs to another run.
  EXPECT_EQ((*run(cp.latest("w", "r")))->label, "first five");
  put(snap("r", 5, "second five"));
  EXPECT_EQ((*run(cp.latest("w", "r")))->label, "second five");
  std::vector<std::uint64_t> steps;
  auto metas = run(cp.list("w", "r"));
  for (const auto& m : *metas) steps.push_back(m.super_step);
  // The list keeps put order and both snapshots of step 5; size() also counts the other run,
  // giving 5.
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{2, 5, 3, 5}));
  EXPECT_EQ(cp.size(), 5u);
}

TEST_F(CheckpointerTest, GetReturnsTheFirstPutOfAKey) {
  put(snap("r", 1, "one"));
  put(snap("r", 1, "again"));
  EXPECT_EQ((*run(cp.get({"w", "r", 1})))->label, "one");
  EXPECT_FALSE(*run(cp.get({"w", "r", 2})));
  EXPECT_FALSE(*run(cp.get({"x", "r", 1})));
}

TEST_F(CheckpointerTest, AnUnknownRunHasNothing) {
  EXPECT_FALSE(*run(cp.latest("w", "nope")));
  EXPECT_TRUE(run(cp.list("w", "nope"))->empty());
}

TEST_F(CheckpointerTest, ForkOfAMissingSourceFails) {
  auto r = run(cp.fork({"w", "r1", 7}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: fork: source checkpoint r1#7 not found");
  EXPECT_EQ(cp.size(), 0u);
}

// Overrides apply in order, so for the repeated key "c" the later false replaces true.
TEST_F(CheckpointerTest, ForkCopiesTheValuesWithOverridesInOrder) {
  put(snap("r1", 4, "src", {{"a", 1}, {"b", "x"}}));
  struct Case {
    std::vector<std::pair<std::string, Json>> overrides;
    std::map<std::string, Json> want;
  } cases[] = {
      {{}, {{"a", 1}, {"b", "x"}}},
      {{{"a", 2}}, {{"a", 2}, {"b", "x"}}},
      {{{"c", true}, {"c", false}}, {{"a", 1}, {"b", "x"}, {"c", false}}},
  };
  std::vector<std::string> runs;
  for (const Case& c : cases) {
    auto id = run(cp.fork({"w", "r1", 4}, c.overrides));
    ASSERT_TRUE(id);
    // The four characters of "run-" plus 36 more.
    EXPECT_EQ(id->size(), 40u);
    EXPECT_EQ(id->substr(0, 4), "run-");
    auto forked = *run(cp.latest("w", *id));
    ASSERT_TRUE(forked);
    EXPECT_EQ(forked->key, (CheckpointKey{"w", *id, 4}));
    EXPECT_EQ(forked->label, "fork-of:r1");
    EXPECT_EQ(forked->values, c.want);
    runs.push_back(*id);
  }
  EXPECT_NE(runs[0], runs[1]);
  // One source and three forks; the source's own values stay as they were.
  EXPECT_EQ(cp.size(), 4u);
  EXPECT_EQ((*run(cp.get({"w", "r1", 4})))->values, (std::map<std::string, Json>{{"a", 1}, {"b", "x"}}));
}

}  // namespace
}  // namespace nuvro::knowledge
