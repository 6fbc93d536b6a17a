/*
 * Checks the default budgets of a call context and the typed extension slots it carries. Values
 * are stored through shared pointers under key objects, and copying a context copies the slots and
 * budgets but not the stored values.
 */
#include "engine/core/call_context.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace nuvro::core {
namespace {

constexpr ExtensionKey<std::string> kLabel{"label"};
constexpr ExtensionKey<std::string> kOtherLabel{"label"};  // same name and type, another slot
constexpr ExtensionKey<int> kCount{"count"};

TEST(CallContextDefaults, AreTheDocumentedBudgetsWithNoAgentTraceOrExtensions) {
  CallContext c;
  EXPECT_FALSE(c.agent_id.has_value());
  EXPECT_EQ(c.tokens, TokenBudget::with_counters(1000000, 0));
  EXPECT_EQ(c.time.remaining_ms, 3600000u);
  // This is 1000 USD in micro units; the time above is one hour in milliseconds.
  EXPECT_EQ(c.money.remaining_micro_usd, 1000000000u);
  EXPECT_EQ(c.iterations.remaining, 1000u);
  EXPECT_TRUE(c.trace.empty());
  EXPECT_TRUE(c.extensions.empty());
}

TEST(CallContextExtensions, SlotsAreKeyedByTheirKeyObjectNotByName) {
  Extensions e;
  e.set(kLabel, std::make_shared<std::string>("a"));
  e.set(kCount, std::make_shared<int>(3));
  EXPECT_EQ(*e.get(kLabel), "a");
  EXPECT_EQ(*e.get(kCount), 3);
  EXPECT_EQ(e.get(kOtherLabel), nullptr);
  EXPECT_FALSE(e.contains(kOtherLabel));
  e.set(kLabel, std::make_shared<std::string>("b"));
  EXPECT_EQ(*e.get(kLabel), "b");
  EXPECT_EQ(e.size(), 2u);
  e.erase(kLabel);
  EXPECT_FALSE(e.contains(kLabel));
  // Storing a null pointer removes the slot, so with the label erased above nothing is left.
  e.set(kCount, nullptr);
  EXPECT_TRUE(e.empty());
}

TEST(CallContextExtensions, CopiesOfAContextShareTheValuesButNotTheSlots) {
  CallContext a;
  a.extensions.set(kCount, std::make_shared<int>(1));
  // The copy points to the same int, so writing 7 through b is seen by a. New slots and spent
  // tokens stay with the context that changed.
  CallContext b = a;
  *b.extensions.get(kCount) = 7;
  EXPECT_EQ(*a.extensions.get(kCount), 7);
  b.extensions.set(kLabel, std::make_shared<std::string>("only b"));
  EXPECT_FALSE(a.extensions.contains(kLabel));
  b.tokens.consume(10).value();
  EXPECT_EQ(a.tokens.remaining, 1000000u);
}

}  // namespace
}  // namespace nuvro::core
