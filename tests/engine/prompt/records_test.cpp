/*
 * Pins down the small value records that strategies and policies exchange: termination signals,
 * policy decisions with their verdicts, token estimates and clearance names. Kinds and names are
 * plain strings compared exactly, so much of the checking is about near misses such as a different
 * letter case. Verdicts are built from decision records and turned back into them without loss.
 */
#include "engine/prompt/records.hpp"

#include <gtest/gtest.h>

#include "engine/prompt/persona.hpp"

namespace nuvro::prompt {
namespace {

TEST(Termination, DoneCarriesItsReasonAndContinueHasNone) {
  auto d = Termination::done("limit");
  EXPECT_EQ(d.kind, "done");
  EXPECT_EQ(d.reason, "limit");
  EXPECT_TRUE(d.is_done());
  auto c = Termination::continue_();
  EXPECT_EQ(c.kind, "continue");
  EXPECT_FALSE(c.reason);
  EXPECT_FALSE(c.is_done());
}

TEST(Termination, EqualityComparesKindAndReason) {
  EXPECT_EQ(Termination::done("a"), Termination::done("a"));
  EXPECT_NE(Termination::done("a"), Termination::done("b"));
  // An empty reason is still a reason, and the kinds differ as well, so these two must not compare
  // equal.
  EXPECT_NE(Termination::done(""), Termination::continue_());
}

TEST(PolicyVerdict, OnlyTheExactKindDenyDenies) {
  struct C { PolicyDecision d; bool denied; const char* reason; };
  // A denial without a reason reads as an empty one. The kind Deny with a capital does not deny,
  // and its reason x is dropped, so a reason is reported just for real denials.
  for (const C& c : {C{PolicyDecision::deny("no"), true, "no"},
                     C{PolicyDecision::deny(""), true, ""},
                     C{PolicyDecision{"deny", std::nullopt}, true, ""},
                     C{PolicyDecision::allow(), false, ""},
                     C{PolicyDecision{"Deny", "x"}, false, ""},
                     C{PolicyDecision{"", std::nullopt}, false, ""}}) {
    auto v = PolicyVerdict::from_decision(c.d);
    EXPECT_EQ(v.denied(), c.denied) << c.d.kind;
    EXPECT_EQ(v.reason(), c.reason) << c.d.kind;
  }
}

TEST(PolicyVerdict, RoundTripsThroughTheDecisionRecord) {
  EXPECT_EQ(PolicyVerdict::deny("r").to_decision(), PolicyDecision::deny("r"));
  EXPECT_EQ(PolicyVerdict::allow().to_decision(), PolicyDecision::allow());
}

TEST(PersonaTokens, EstimateCountsCodePointsRoundedUpByFour) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  // Four emoji of four bytes each are 4 code points and give 1 token; counting the 16 bytes would
  // give 4.
  EXPECT_EQ(estimate_tokens("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(estimate_tokens("You are a concise assistant."), 7u);
  // 2^40 characters would be 2^38 tokens, which does not fit 32 bits, so the estimate stops at the
  // maximum.
  EXPECT_EQ(tokens_for_chars(std::size_t(1) << 40), 4294967295u);
}

TEST(Clearance, NamesRoundTripAndUnknownNamesAreRefused) {
  // The values are listed by hand, so a new clearance has to be added here to be covered.
  for (auto c : {Clearance::Public, Clearance::Internal, Clearance::Confidential,
                 Clearance::Restricted, Clearance::Mnpi})
    EXPECT_EQ(clearance_from_name(clearance_name(c)), c);
  EXPECT_EQ(clearance_name(Clearance::Mnpi), "mnpi");
  EXPECT_FALSE(clearance_from_name("Public"));
}

}  // namespace
}  // namespace nuvro::prompt
