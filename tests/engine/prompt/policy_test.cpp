/*
 * Checks how a parent policy is narrowed by a child policy into a third one. Toolsets and models
 * are combined by one list rule, and the two numeric limits by taking the smaller. The list cases
 * run through a parameterised fixture that applies each of them to both list fields, so the fields
 * cannot drift apart. The remaining tests cover the inputs staying unchanged and the values of a
 * default policy.
 */
#include "engine/prompt/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvro::prompt {
namespace {

using List = std::vector<std::string>;

struct ListCase {
  const char* what;
  List parent, child, expected;
};

class NarrowLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(NarrowLists, ToolsetsAndModelsFollowTheSameRulesIndependently) {
  const auto& c = GetParam();
  // The models differ from the toolsets under test, so a result that mixed up the two lists would
  // show. The child names no models and so inherits m.
  Policy parent{c.parent, std::nullopt, std::nullopt, {"m"}};
  Policy child{c.child, std::nullopt, std::nullopt, {}};
  Policy r = parent.narrow(child);
  EXPECT_EQ(r.allowed_toolsets, c.expected) << c.what;
  EXPECT_EQ(r.allowed_models, List{"m"}) << "models inherit independently: " << c.what;

  // Same case with the fields swapped: the lists under test now go through the models while the
  // toolsets inherit t.
  Policy mparent{{"t"}, std::nullopt, std::nullopt, c.parent};
  Policy mchild{{}, std::nullopt, std::nullopt, c.child};
  Policy m = mparent.narrow(mchild);
  EXPECT_EQ(m.allowed_models, c.expected) << c.what;
  EXPECT_EQ(m.allowed_toolsets, List{"t"}) << c.what;
}

// The result is the child list filtered by membership in the parent, which explains its order and
// duplicates: parent a with child a, a keeps both. Emptiness is not symmetric: an empty child
// inherits the parent, while an empty parent leaves nothing even if the child asks for a.
INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowLists,
    ::testing::Values(
        ListCase{"intersection", {"a", "b"}, {"b", "c"}, {"b"}},
        ListCase{"empty child inherits", {"a"}, {}, {"a"}},
        ListCase{"empty parent grants nothing", {}, {"a"}, {}},
        ListCase{"child duplicates are kept", {"a"}, {"a", "a"}, {"a", "a"}},
        ListCase{"child order wins", {"b", "a"}, {"a", "b"}, {"a", "b"}},
        ListCase{"entries compare byte for byte", {"A", "a"}, {"a", "B"}, {"a"}},
        ListCase{"parent duplicates do not multiply", {"a", "a"}, {"a"}, {"a"}},
        ListCase{"both empty", {}, {}, {}}));

TEST(PolicyNarrow, LimitsTakeTheSmallerOfThosePresent) {
  using O = std::optional<std::uint32_t>;
  struct C { O parent, child, expected; };
  // A limit of 0 is a present value and wins over 4294967295; it must not be read as no limit.
  for (const C& c : {C{10, std::nullopt, 10}, C{std::nullopt, 50, 50}, C{10, 50, 10},
                     C{50, 10, 10}, C{std::nullopt, std::nullopt, std::nullopt},
                     C{0, 4294967295u, 0}}) {
    Policy p{{}, c.parent, std::nullopt, {}};
    Policy ch{{}, c.child, std::nullopt, {}};
    EXPECT_EQ(p.narrow(ch).max_tokens_per_call, c.expected);

    // Adding 2^40 keeps the order of the values but lifts them past 32 bits, so 10 becomes
    // 1099511627786 and a money limit cut to 32 bits would fail.
    auto wide = [](O v) { return v ? std::optional<std::uint64_t>(*v + (1ull << 40)) : std::nullopt; };
    Policy pm{{}, std::nullopt, wide(c.parent), {}};
    Policy cm{{}, std::nullopt, wide(c.child), {}};
    EXPECT_EQ(pm.narrow(cm).max_money_micro_usd_per_call, wide(c.expected));
  }
}

TEST(PolicyNarrow, LeavesBothInputsUnchanged) {
  const Policy parent{{"a", "b"}, 100, 7, {"x"}};
  const Policy child{{"b", "z"}, 50, std::nullopt, {"y"}};
  Policy p = parent, c = child;
  Policy r = p.narrow(c);
  EXPECT_EQ(p.allowed_toolsets, parent.allowed_toolsets);
  EXPECT_EQ(c.allowed_toolsets, child.allowed_toolsets);
  // The result inherits 7 from the parent, but that value must not be written back into the child.
  EXPECT_EQ(c.max_money_micro_usd_per_call, std::nullopt);
  EXPECT_EQ(r.allowed_toolsets, List{"b"});
  // Neither model list is empty, yet x and y share nothing, so the result is empty rather than
  // inherited.
  EXPECT_EQ(r.allowed_models, List{});
  EXPECT_EQ(r.max_tokens_per_call, 50u);
  EXPECT_EQ(r.max_money_micro_usd_per_call, 7u);
}

TEST(PolicyNarrow, TheDefaultPolicyGrantsNoListsAndNoLimits) {
  Policy d;
  EXPECT_TRUE(d.allowed_toolsets.empty());
  EXPECT_TRUE(d.allowed_models.empty());
  EXPECT_FALSE(d.max_tokens_per_call);
  EXPECT_FALSE(d.max_money_micro_usd_per_call);
}

}  // namespace
}  // namespace nuvro::prompt
