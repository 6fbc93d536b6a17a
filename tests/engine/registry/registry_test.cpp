/*
 * Checks the artifact registry, which stores records under kind, id and version and hands out
 * handles to them. Publishing is either unconditional or gated, where a pass rate is compared with
 * a baseline and a refusal stores nothing. Lookups go by exact version, by latest version or by
 * kind. Further tests cover handles that outlive their store, copies that share one store, and
 * publishing from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry/registry.hpp"

namespace nuvro::registry {
namespace {

// For version texts known to parse, as the value is taken without a check.
Version ver(std::string_view text) { return parse_version(text).value(); }

// Sets no pass rates, so rates found on a stored record come from the gate, unless a test fills
// them in itself.
ArtifactRecord rec(ArtifactKind kind, std::string id, std::string_view version, Json payload = {}) {
  ArtifactRecord r;
  r.kind = kind;
  r.id = std::move(id);
  r.version = ver(version);
  r.payload = std::move(payload);
  return r;
}

TEST(ArtifactKindNames, RoundTripAndRefuseOthers) {
  // Walking the kinds by index relies on them being numbered from 0 without gaps.
  for (std::size_t i = 0; i < kArtifactKindCount; ++i) {
    auto k = static_cast<ArtifactKind>(i);
    EXPECT_EQ(parse_kind(as_str(k)).value(), k);
  }
  EXPECT_EQ(as_str(ArtifactKind::HarnessSet), "harness_set");
  // Names must match exactly, with no trimming or case folding. The refused text is quoted with
  // its quotes and backslashes escaped, so a blank at the front stays visible in the message.
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"Skill", "unknown artifact kind: \"Skill\""},
           {" skill", "unknown artifact kind: \" skill\""},
           {"", "unknown artifact kind: \"\""},
           {"a\"b\\", "unknown artifact kind: \"a\\\"b\\\\\""}}) {
    auto r = parse_kind(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(RegistryStore, RepublishingAKeyReplacesItWhole) {
  Registry reg;
  reg.publish(rec(ArtifactKind::Skill, "s1", "1.0.0", {{"v", 1}}));
  // The gated publish puts both rates on the record. The plain publish that follows must clear
  // them, since replacing a key takes over nothing from the old record.
  reg.publish_gated(rec(ArtifactKind::Skill, "s1", "1.0.0", {{"v", 1}}), EvalSummary{0.5f},
                    EvalSummary{0.9f}, 0.05f)
      .value();
  reg.publish(rec(ArtifactKind::Skill, "s1", "1.0.0", {{"v", 2}}));
  ASSERT_EQ(reg.list(ArtifactKind::Skill).size(), 1u);
  auto got = reg.get(ArtifactKind::Skill, "s1", ver("1.0.0"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, (Json{{"v", 2}}));
  EXPECT_FALSE(got->current_pass_rate);
  EXPECT_FALSE(got->baseline_pass_rate);
  EXPECT_EQ(reg.latest(ArtifactKind::Skill, "s1"), got);
}

// A handle keeps its record alive and unchanged: it still reads one after the key was republished
// and the registry itself was destroyed.
TEST(RegistryStore, HandleOutlivesReplacementAndStore) {
  RecordHandle first;
  {
    Registry reg;
    first = reg.publish(rec(ArtifactKind::Agent, "a", "1.0.0", "one"));
    reg.publish(rec(ArtifactKind::Agent, "a", "1.0.0", "two"));
  }
  EXPECT_EQ(first->payload, "one");
}

TEST(RegistryStore, GetIsExactAndLatestFollowsTheTotalOrder) {
  struct Case {
    std::vector<std::string_view> published;
    std::string_view latest;
  };
  // Versions are compared as numbers, so 1.10.0 beats 1.9.0, and a release beats its pre-release.
  // Build metadata, which semantic versioning leaves out of precedence, takes part here, so
  // 1.0.0+build.1 ranks above 1.0.0 whichever was published first. That makes the latest version
  // unambiguous.
  const std::vector<Case> cases = {
      {{"1.0.0", "1.0.0+build.1"}, "1.0.0+build.1"},
      {{"1.0.0+build.1", "1.0.0"}, "1.0.0+build.1"},
      {{"1.0.0", "1.0.0-rc.1"}, "1.0.0"},
      {{"1.9.0", "1.10.0"}, "1.10.0"},
      {{"1.10.0", "1.9.0", "1.2.0"}, "1.10.0"},
      {{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta"}, "1.0.0-beta"},
      {{"1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+a"}, "1.0.0+a"},
  };
  for (const auto& c : cases) {
    // The payload is the position in the published list, so the lookups below can tell which
    // record came back.
    Registry reg;
    for (std::size_t i = 0; i < c.published.size(); ++i)
      reg.publish(rec(ArtifactKind::ToolSet, "x", c.published[i], static_cast<int>(i)));
    auto latest = reg.latest(ArtifactKind::ToolSet, "x");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version.to_string(), c.latest);
    for (std::size_t i = 0; i < c.published.size(); ++i) {
      // Versions that differ in build metadata alone are separate keys: 1.0.0+1 and 1.0.0+01 must
      // not replace each other.
      auto got = reg.get(ArtifactKind::ToolSet, "x", ver(c.published[i]));
      ASSERT_TRUE(got) << c.published[i];
      EXPECT_EQ(got->payload, static_cast<int>(i)) << c.published[i];
    }
  }
}

TEST(RegistryStore, EmptyLookupsAndKindsAreIndependent) {
  Registry reg;
  EXPECT_FALSE(reg.get(ArtifactKind::Skill, "s", ver("1.0.0")));
  EXPECT_FALSE(reg.latest(ArtifactKind::Skill, "s"));
  EXPECT_TRUE(reg.list(ArtifactKind::Skill).empty());

  // The same id under two kinds names two artifacts, so neither latest nor get may cross from one
  // kind to the other.
  reg.publish(rec(ArtifactKind::Skill, "same", "1.0.0", "skill"));
  reg.publish(rec(ArtifactKind::Persona, "same", "2.0.0", "persona"));
  reg.publish(rec(ArtifactKind::Skill, "other", "3.0.0", "other"));
  EXPECT_EQ(reg.latest(ArtifactKind::Skill, "same")->payload, "skill");
  EXPECT_EQ(reg.latest(ArtifactKind::Persona, "same")->payload, "persona");
  EXPECT_FALSE(reg.get(ArtifactKind::Persona, "same", ver("1.0.0")));
  std::vector<std::string> ids;
  for (const auto& r : reg.list(ArtifactKind::Skill)) {
    EXPECT_EQ(r->kind, ArtifactKind::Skill);
    ids.push_back(r->id);
  }
  // Sorted before comparing, so the test does not depend on the order in which list returns the
  // records.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "same"}));
}

TEST(RegistryStore, CopiesShareOneStore) {
  Registry a;
  Registry b = a;
  // Published through the copy and found through the original. A registry constructed separately
  // has a store of its own and finds nothing.
  b.publish(rec(ArtifactKind::Channel, "c", "1.0.0"));
  EXPECT_TRUE(a.get(ArtifactKind::Channel, "c", ver("1.0.0")));
  EXPECT_FALSE(Registry{}.get(ArtifactKind::Channel, "c", ver("1.0.0")));
}

TEST(RegistryStore, ConcurrentPublishersLoseNothing) {
  Registry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < 100; ++i)
        reg.publish(rec(ArtifactKind::Workflow, "w" + std::to_string(t),
                        std::to_string(i) + ".0.0"));
    });
  // The threads have to finish before the counts are read, and they use the registry by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.list(ArtifactKind::Workflow).size(), 400u);
  EXPECT_EQ(reg.latest(ArtifactKind::Workflow, "w2")->version.to_string(), "99.0.0");
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(PassRateGate, AdmitsOrRefusesWithTheRefusalText) {
  struct Case {
    std::optional<float> baseline;
    float current;
    float tol;
    std::optional<std::string> refusal;
  };
  // The gate admits a rate that is not below baseline minus tolerance: 0.85 passes against 0.9 -
  // 0.05, while 0.84 does not. A negative tolerance demands a gain, so -0.1 raises the bar to 1.0
  // and an unchanged 0.9 is refused. Infinities follow the ordinary comparison. NaN needs a check
  // of its own, because comparing with it is false and would let it through. Without a baseline
  // the tolerance is not consulted, so NaN is accepted there, but a NaN rate is still refused.
  const std::vector<Case> cases = {
      {0.9f, 0.85f, 0.05f, std::nullopt},
      {0.9f, 0.84f, 0.05f, "regression: pass_rate 0.840 < baseline 0.900 - tol 0.050"},
      {0.9f, 0.7f, 0.05f, "regression: pass_rate 0.700 < baseline 0.900 - tol 0.050"},
      {0.9f, 0.9f, 0.0f, std::nullopt},
      {0.9f, 0.9f, -0.1f, "regression: pass_rate 0.900 < baseline 0.900 - tol -0.100"},
      {std::nullopt, 0.0f, 0.05f, std::nullopt},
      {std::nullopt, -kInf, 0.05f, std::nullopt},
      {0.9f, -kInf, 0.05f, "regression: pass_rate -inf < baseline 0.900 - tol 0.050"},
      {kInf, 0.5f, 0.05f, "regression: pass_rate 0.500 < baseline inf - tol 0.050"},
      {0.9f, kInf, 0.05f, std::nullopt},
      {0.9f, kNan, 0.05f, "invalid pass rate: pass_rate nan < baseline 0.900 - tol 0.050"},
      {0.9f, -kNan, 0.05f, "invalid pass rate: pass_rate nan < baseline 0.900 - tol 0.050"},
      {kNan, 0.5f, 0.05f, "invalid pass rate: pass_rate 0.500 < baseline nan - tol 0.050"},
      {0.9f, 0.5f, kNan, "invalid pass rate: pass_rate 0.500 < baseline 0.900 - tol nan"},
      {std::nullopt, kNan, 0.05f, "invalid pass rate: pass_rate nan"},
      {std::nullopt, 0.5f, kNan, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh registry per case means that a stored record can come from this publish alone.
    Registry reg;
    auto r = reg.publish_gated(rec(ArtifactKind::Harness, "h", "1.0.0"),
                               c.baseline ? std::optional(EvalSummary{*c.baseline}) : std::nullopt,
                               EvalSummary{c.current}, c.tol);
    auto stored = reg.get(ArtifactKind::Harness, "h", ver("1.0.0"));
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << *c.refusal;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Policy);
      EXPECT_EQ(r.error().payload(), *c.refusal);
      EXPECT_FALSE(stored);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(stored, *r);
      // Comparing the bits requires the very float that was passed in, with no rounding on the way
      // to the record.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*stored->current_pass_rate),
                std::bit_cast<std::uint32_t>(c.current));
      EXPECT_EQ(stored->baseline_pass_rate.has_value(), c.baseline.has_value());
    }
  }
}

TEST(PassRateGate, RefusalKeepsTheEarlierRecordAndAdmissionOverwritesRates) {
  Registry reg;
  auto rec_with_rates = rec(ArtifactKind::Avatar, "a", "1.0.0", "first");
  // The caller's own baseline rate must not survive: this publish passes no baseline, so the
  // stored record may not have one.
  rec_with_rates.baseline_pass_rate = 0.1f;
  reg.publish_gated(rec_with_rates, std::nullopt, EvalSummary{0.9f}, 0.05f).value();
  auto stored = reg.get(ArtifactKind::Avatar, "a", ver("1.0.0"));
  EXPECT_FALSE(stored->baseline_pass_rate);
  // This is 0.9f widened to double, which shows that the rate keeps its single-precision value.
  EXPECT_EQ(static_cast<double>(*stored->current_pass_rate), 0.8999999761581421);

  auto refused = reg.publish_gated(rec(ArtifactKind::Avatar, "a", "1.0.0", "second"),
                                   EvalSummary{0.9f}, EvalSummary{0.84f}, 0.05f);
  ASSERT_FALSE(refused.has_value());
  // The displayed text is the refusal reason with a policy prefix; the payload checked in the gate
  // cases is the reason alone.
  EXPECT_EQ(refused.error().display(),
            "policy denied: regression: pass_rate 0.840 < baseline 0.900 - tol 0.050");
  // The refused publish used the same key with the payload second, yet the lookup must still give
  // the handle of the first record.
  EXPECT_EQ(reg.get(ArtifactKind::Avatar, "a", ver("1.0.0")), stored);
}

}  // namespace
}  // namespace nuvro::registry
