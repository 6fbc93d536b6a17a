/*
 * Checks which fragments assemble_fragments keeps within a token budget and what it leaves of that
 * budget. The fragments are tried from the highest priority down, each is kept if it still fits,
 * and the kept ones come back in input order with their total taken off budget.remaining. The
 * remaining tests cover joining the kept texts and the short printed forms.
 */
#include "engine/context/assemble.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvro::context {
namespace {

// The arguments are name, priority, tokens, while the struct takes the token estimate before the
// priority. So frag("A", 1, 30) has priority 1 and costs 30.
ContextFragment frag(const char* name, std::uint8_t priority, std::uint32_t tokens) {
  return {std::string("text of ") + name, name, tokens, priority};
}

std::vector<std::string> sources(const RenderedContext& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fragments) out.push_back(f.source);
  return out;
}

struct Case {
  const char* what;
  std::uint32_t remaining;
  std::vector<ContextFragment> fragments;
  std::vector<std::string> kept;
  std::uint32_t total;
};

TEST(AssembleFragments, KeepsByPriorityWhenNotEverythingFitsAndRestoresInputOrder) {
  // In the row with 50 left and costs 60, 30 and 20, A is tried first and skipped, B leaves 20,
  // and C takes the rest for a total of 50.
  const Case cases[] = {
      {"everything fits: all kept in input order", 100, {frag("A", 1, 30), frag("B", 9, 40), frag("C", 5, 20)},
       {"A", "B", "C"}, 90},
      {"exact fit counts as fitting", 90, {frag("A", 1, 30), frag("B", 9, 40), frag("C", 5, 20)},
       {"A", "B", "C"}, 90},
      {"highest priority first, then nothing else fits", 50,
       {frag("A", 1, 30), frag("B", 9, 40), frag("C", 5, 20)}, {"B"}, 40},
      {"a dropped large fragment does not stop the walk", 50,
       {frag("A", 9, 60), frag("B", 5, 30), frag("C", 1, 20)}, {"B", "C"}, 50},
      {"equal priorities keep the earlier fragments", 70,
       {frag("A", 0, 30), frag("B", 0, 30), frag("C", 0, 30)}, {"A", "B"}, 60},
      {"kept fragments come back in input order", 45,
       {frag("A", 1, 10), frag("B", 2, 100), frag("C", 3, 30), frag("D", 0, 10)}, {"A", "C"}, 40},
      {"a zero estimate is always kept", 0, {frag("A", 9, 5), frag("B", 0, 0)}, {"B"}, 0},
      {"nothing fits", 3, {frag("A", 1, 4), frag("B", 2, 5)}, {}, 0},
      {"an empty list", 10, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 7 reserved tokens must neither be spent nor counted as room: with 3 remaining, a
    // fragment of 4 is dropped although 3 + 7 would cover it.
    auto budget = core::TokenBudget::with_counters(c.remaining, 7);
    auto r = assemble_fragments(c.fragments, budget);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sources(*r), c.kept);
    EXPECT_EQ(r->total_tokens, c.total);
    EXPECT_EQ(budget.remaining, c.remaining - c.total);
    EXPECT_EQ(budget.reserved, 7u);
  }
}

TEST(AssembleFragments, SumsEstimatesWithoutWrapping) {
  // Two estimates whose 32-bit sum would wrap to 1 must not pass as fitting.
  auto budget = core::TokenBudget(10);
  // The first two add up to 0x100000001, which is 1 in 32 bits; with C that would look like 2 and
  // fit in 10. Summed without wrapping, both are too large, and only C is kept, leaving 9.
  auto r = assemble_fragments({frag("A", 1, 0x80000000u), frag("B", 2, 0x80000001u), frag("C", 0, 1)}, budget);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sources(*r), std::vector<std::string>{"C"});
  EXPECT_EQ(budget.remaining, 9u);
}

TEST(AssembleFragments, KeepsTheFragmentsWhole) {
  auto budget = core::TokenBudget(100);
  auto r = assemble_fragments({{"hello", "system", 3, 9}}, budget);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->fragments.size(), 1u);
  EXPECT_EQ(r->fragments[0], (ContextFragment{"hello", "system", 3, 9}));
}

TEST(RenderedContextJoin, PutsTheSeparatorBetweenKeptTexts) {
  // An empty text still counts as a piece, so its separators on both sides remain and four
  // newlines stand between a and c.
  RenderedContext r{{{"a", "s", 1, 0}, {"", "s", 1, 0}, {"c", "s", 1, 0}}, 3};
  EXPECT_EQ(r.join("\n\n"), "a\n\n\n\nc");
  EXPECT_EQ(r.join(""), "ac");
  EXPECT_EQ(RenderedContext{}.join("-"), "");
  EXPECT_EQ((RenderedContext{{{"only", "s", 1, 0}}, 1}).join("-"), "only");
}

TEST(ContextReprs, ShowTheQuotedSourceAndTheCounts) {
  // The priority is an 8-bit value, which a stream would print as a character; it must appear as
  // the number 255.
  EXPECT_EQ(repr(ContextFragment{"t", "mem\"ory\n", 12, 255}),
            R"(ContextFragment(source="mem\"ory\n", priority=255, est_tokens=12))");
  EXPECT_EQ(repr(RenderedContext{{{"a", "s", 1, 0}, {"b", "s", 2, 0}}, 3}),
            "RenderedContext(fragments=2, total_tokens=3)");
}

}  // namespace
}  // namespace nuvro::context
