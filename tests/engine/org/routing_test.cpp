/*
 * Runs sequences of picks through the three routing strategies and compares the labels of the
 * chosen children. Round-robin and load-aware keep state in the router object, so each expected
 * label depends on the picks made before it on the same handle. Capability-match decides from the
 * route text and the child labels and falls back to the first child. The remaining tests look at
 * the stored counters directly, to show how they follow a changing child count and that a pick
 * without children leaves them alone.
 */
#include "engine/org/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::org {
namespace {

using test_support::run;

// Children labelled as given; each answers with its own label.
Children children_of(std::vector<std::string> labels) {
  Children out;
  for (auto& l : labels)
    out.push_back({l, agent::make_fn_callable(l, [](Json, agent::CallContext) -> agent::CallOp { co_return Json(); })});
  return out;
}

// A child is identified by its callable's label, and a failure becomes text with an "error: "
// prefix, so both fit the same string comparison.
std::string picked(const OrgRoutingStrategy& r, const Children& children, std::string_view route = "") {
  Result<agent::CallableRef> c = run(r.pick_child(children, route));
  if (!c) return "error: " + c.error().display();
  return std::string((*c)->label());
}

// One pick: which unit asks (its children) and with what route, and the child expected.
struct Pick {
  // Not owned: the child lists are locals of the test and must outlive the cases that point to
  // them.
  const Children* unit;
  std::string route;
  std::string expect;
};

struct RoutingCase {
  const char* what;
  // One router serves all picks of a case, so the order of the picks is part of the expectation.
  OrgRoutingStrategyHandle router;
  std::vector<Pick> picks;
};

TEST(OrgRouting, CallSequencesFollowEachStrategyAndSharedHandlesShareTheirState) {
  const Children abc = children_of({"a", "b", "c"});
  const Children x = children_of({"x1", "x2"});
  const Children y = children_of({"y1", "y2", "y3"});
  const Children four = children_of({"a", "b", "c", "d"});
  const Children two = children_of({"p", "q"});
  const Children caps = children_of({"sales", "Billing-Team"});
  const Children unicode = children_of({"support", "équipe-1"});

  // Six picks over three children leave the counts at 2, 2, 2. The fourth child then joins at 0
  // and takes two picks to reach 2, after which the tie goes to the earliest position again: a,
  // then b.
  std::vector<Pick> load_then_grow;
  for (int i = 0; i < 6; ++i) load_then_grow.push_back({&abc, "", std::string(1, char('a' + i % 3))});
  load_then_grow.push_back({&four, "", "d"});
  load_then_grow.push_back({&four, "", "d"});
  load_then_grow.push_back({&four, "", "a"});
  load_then_grow.push_back({&four, "", "b"});

  // The shared round-robin case shows one counter taken modulo each unit's size: 0 % 2 gives x1, 1
  // % 3 gives y2, 2 % 2 gives x1. For capability-match, part of a label is enough, while an empty
  // or unmatched route such as "legal" gives the first child.
  const RoutingCase cases[] = {
      {"round-robin cycles in order", std::make_shared<RoundRobinRouter>(),
       {{&abc, "", "a"}, {&abc, "", "b"}, {&abc, "", "c"}, {&abc, "", "a"}, {&abc, "", "b"}}},
      {"round-robin ignores the route", std::make_shared<RoundRobinRouter>(),
       {{&abc, "c", "a"}, {&abc, "c", "b"}}},
      {"round-robin shared by units of two and three", std::make_shared<RoundRobinRouter>(),
       {{&x, "", "x1"}, {&y, "", "y2"}, {&x, "", "x1"}}},
      {"load-aware cycles with a fixed count", LoadAwareRouter::for_size(0),
       {{&abc, "", "a"}, {&abc, "", "b"}, {&abc, "", "c"}, {&abc, "", "a"}}},
      {"load-aware sends a new position every call until it catches up", LoadAwareRouter::for_size(3),
       load_then_grow},
      {"load-aware sized larger than the unit cuts its list", LoadAwareRouter::for_size(5),
       {{&two, "", "p"}, {&two, "", "q"}, {&two, "", "p"}}},
      {"capability-match finds the label case-insensitively", std::make_shared<CapabilityMatchRouter>(),
       {{&caps, "BILLING", "Billing-Team"}, {&caps, "", "sales"}, {&caps, "legal", "sales"}, {&caps, "s", "sales"}}},
      {"capability-match lower-cases beyond ASCII", std::make_shared<CapabilityMatchRouter>(),
       {{&unicode, "ÉQUIPE", "équipe-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.picks.size(); ++i)
      EXPECT_EQ(picked(*c.router, *c.picks[i].unit, c.picks[i].route), c.picks[i].expect) << "pick " << i;
  }
}

TEST(OrgRouting, LoadAwareListFollowsTheChildCount) {
  // The five counters are cut to two on the first pick, giving {1, 0}. With three children a zero
  // is appended, and the first of the lowest counts is q, giving {1, 1, 0}.
  auto r = LoadAwareRouter::for_size(5);
  const Children two = children_of({"p", "q"});
  EXPECT_EQ(picked(*r, two), "p");
  EXPECT_EQ(r->counters(), (std::vector<std::uint32_t>{1, 0}));
  const Children three = children_of({"p", "q", "r"});
  EXPECT_EQ(picked(*r, three), "q");
  EXPECT_EQ(r->counters(), (std::vector<std::uint32_t>{1, 1, 0}));
}

TEST(OrgRouting, NoChildrenFailsWithTheStrategysOwnTextAndChangesNoState) {
  const Children none;
  auto rr = std::make_shared<RoundRobinRouter>();
  auto la = LoadAwareRouter::for_size(3);
  auto cm = std::make_shared<CapabilityMatchRouter>();
  EXPECT_EQ(picked(*rr, none), "error: internal: round-robin: no children");
  EXPECT_EQ(picked(*la, none), "error: internal: load-aware: no children");
  EXPECT_EQ(picked(*cm, none, "x"), "error: internal: capability-match: no children");
  // The failed picks above must not advance anything, otherwise the first real pick below would
  // not start at a.
  EXPECT_EQ(rr->next(), 0u);
  EXPECT_EQ(la->counters(), (std::vector<std::uint32_t>{0, 0, 0}));
  const Children abc = children_of({"a", "b", "c"});
  EXPECT_EQ(picked(*rr, abc), "a");
}

}  // namespace
}  // namespace nuvro::org
