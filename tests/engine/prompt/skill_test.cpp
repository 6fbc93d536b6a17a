/*
 * Checks which skills a strategy offers for a turn and in what order. The helpers build skills and
 * a turn context, run a strategy on them and flatten the resulting references into a
 * comma-separated text for comparison. The static strategy returns what it holds, untouched, while
 * the keyword strategy filters by the user text and then orders by priority.
 */
#include "engine/prompt/skill.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::run;

// The name is derived from the id, so a test can tell whether a reference carries the name or the
// id.
Skill skill(std::string id, std::vector<std::string> keywords, std::uint8_t priority = 5) {
  Skill s;
  s.id = id;
  s.name = id + "-name";
  s.keywords = std::move(keywords);
  s.priority = priority;
  return s;
}

// History entries are given the user role, so a strategy that searched earlier user messages would
// be caught.
StrategyContext turn(std::string user, std::vector<std::string> history = {}) {
  StrategyContext ctx;
  ctx.agent_id = "a";
  ctx.turn.user = std::move(user);
  for (auto& h : history) ctx.turn.history.push_back({MessageRole::User, std::move(h)});
  return ctx;
}

std::string ids(const std::vector<SkillRef>& refs) {
  std::string s;
  for (const auto& r : refs) s += (s.empty() ? "" : ",") + r.id;
  return s;
}

// Also checks that selecting skills spends nothing: the budget starts at 10 and must still hold
// 10, in each test that goes through here.
std::vector<SkillRef> applicable(const SkillStrategy& st, const StrategyContext& ctx) {
  core::TokenBudget budget(10);
  auto r = run(st.applicable(ctx, budget));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(budget.remaining, 10u);
  return *r;
}

TEST(Skill, ReprShowsIdNameAndPriority) {
  Skill s = skill("s\"1", {});
  s.name = "search";
  EXPECT_EQ(repr(s), R"(Skill(id="s\"1", name="search", priority=5))");
  // The set reports its skills as a count, and its version keeps both the pre-release and the
  // build part.
  SkillSet set{"set", *parse_version("1.2.3-rc.1+b"), {s, s}};
  EXPECT_EQ(repr(set), R"(SkillSet(id="set", version="1.2.3-rc.1+b", skills=2))");
}

TEST(StaticSkillStrategy, ReportsEverySkillInHeldOrderWithoutSorting) {
  // The priorities 1, 9, 5 are out of order on purpose: sorting would give b,c,a.
  StaticSkillStrategy st({skill("a", {}, 1), skill("b", {}, 9), skill("c", {}, 5)});
  auto refs = applicable(st, turn("anything"));
  EXPECT_EQ(ids(refs), "a,b,c");
  EXPECT_EQ(refs[1].name, "b-name");
  EXPECT_EQ(refs[1].priority, 9);
}

TEST(KeywordSkillStrategy, MatchesFullyLowerCasedSubstringsOfTheUserTextOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> keywords;
    std::string user;
    std::vector<std::string> history;
    bool selected;
  };
  // One matching keyword is enough, and an empty keyword is found in any text, whereas a skill
  // with no keywords is not selected. The final sigma row needs lower-casing that looks at
  // context: the last letter must become the word-final form, which mapping letter by letter would
  // miss.
  for (const Case& c : std::vector<Case>{
           {"upper text, lower keyword", {"deploy"}, "Please DEPLOY now", {}, true},
           {"lower text, upper keyword", {"DEPLOY"}, "please deploy", {}, true},
           {"inside a longer word", {"log"}, "read the catalogue", {}, true},
           {"full lower-casing, not ASCII", {"ΣΟΦΙΑ"}, "σοφια", {}, true},
           {"final sigma", {"όσος"}, "ΌΣΟΣ", {}, true},
           {"empty keyword, empty text", {""}, "", {}, true},
           {"later keyword", {"x", "y"}, "why", {}, true},
           {"no keywords", {}, "anything", {}, false},
           {"no match", {"deploy"}, "build it", {}, false},
           {"history is not searched", {"deploy"}, "go on", {"deploy please"}, false},
       }) {
    KeywordSkillStrategy st({skill("s", c.keywords)});
    EXPECT_EQ(applicable(st, turn(c.user, c.history)).size(), c.selected ? 1u : 0u) << c.name;
  }
}

// The skill with priority 200 does not match and must not appear despite its rank. The two with
// priority 7 keep the order in which they were held.
TEST(KeywordSkillStrategy, SortsOnlyTheSelectedByPriorityStably) {
  KeywordSkillStrategy st({skill("low", {"go"}, 3), skill("skip", {"nope"}, 200),
                           skill("first7", {"go"}, 7), skill("second7", {"go"}, 7),
                           skill("top", {"go"}, 255)});
  EXPECT_EQ(ids(applicable(st, turn("go"))), "top,first7,second7,low");
}

}  // namespace
}  // namespace nuvro::prompt
