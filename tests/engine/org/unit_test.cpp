/*
 * Builds teams, departments and orgs from recording children and checks which child answers a
 * call. UnitBuilder stays editable, while build() returns a callable holding the children as they
 * were at that moment. Without a routing handle a team cycles through its children with a counter
 * per build, whereas a department picks by the input's top-level route string. Units are callables
 * themselves, so they nest, and the call's input and context travel down unchanged. The last tests
 * cover the builder's text form and the policy it resolves.
 */
#include "engine/org/unit.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/support/json.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::org {
namespace {

using agent::CallableRef;
using agent::CallContext;
using agent::CallOp;
using test_support::parse;
using test_support::run;

// A child that records what reached it and answers {"who": label}.
struct Agent {
  // The callable made in the constructor captures this, so an Agent must not be copied or moved
  // and has to outlive the units built from it.
  std::string name;
  std::vector<Json> inputs;
  std::vector<CallContext> contexts;
  CallableRef callable;

  explicit Agent(std::string n) : name(std::move(n)) {
    callable = agent::make_fn_callable(name, [this](Json in, CallContext ctx) -> CallOp {
      inputs.push_back(in);
      contexts.push_back(ctx);
      co_return Json{{"who", name}};
    });
  }
};

// Returns the label of the child that answered, or the error text with an "error: " prefix, so
// routing and failures compare as strings.
std::string who(const CallableRef& unit, Json input = Json::object(), CallContext ctx = {}) {
  auto r = run(unit->call(std::move(input), std::move(ctx)));
  if (!r) return "error: " + r.error().display();
  return (*r)["who"].get<std::string>();
}

TEST(OrgUnit, TeamWithoutRoutingGetsARoundRobinCounterPerBuild) {
  Agent a1("a1"), a2("a2"), a3("a3");
  auto team = UnitBuilder::make(UnitKind::Team, "t1", std::nullopt);
  // Iterating over pointers keeps the agents in place; copies would leave the recording in other
  // objects.
  for (Agent* a : {&a1, &a2, &a3}) team.children.push_back({a->name, a->callable});
  CallableRef first = team.build();
  CallableRef second = team.build();
  EXPECT_EQ(who(first), "a1");
  EXPECT_EQ(who(first), "a2");
  EXPECT_EQ(who(first), "a3");
  EXPECT_EQ(who(first), "a1");
  // The second build still starts at a1 after four calls to the first, so the counters are
  // separate.
  EXPECT_EQ(who(second), "a1");
}

TEST(OrgUnit, OneRoutingHandleDrivesEveryBuildFromOneCounter) {
  Agent a1("a1"), a2("a2");
  auto team = UnitBuilder::make(UnitKind::Team, "t1", std::nullopt);
  team.children = {{"a1", a1.callable}, {"a2", a2.callable}};
  // Setting the handle on the builder makes both builds use the same router, so the second build
  // continues at a2 where the first stopped.
  team.routing = std::make_shared<RoundRobinRouter>();
  CallableRef first = team.build();
  CallableRef second = team.build();
  EXPECT_EQ(who(first), "a1");
  EXPECT_EQ(who(second), "a2");
  EXPECT_EQ(who(first), "a1");
}

TEST(OrgUnit, DepartmentRoutesByTheTopLevelRouteStringOnly) {
  Agent support("support"), billing("billing");
  auto dept = UnitBuilder::make(UnitKind::Department, "d1", std::nullopt);
  dept.children = {{"support", support.callable}, {"billing", billing.callable}};
  CallableRef unit = dept.build();
  // "Billing" matches the lower-case label because case is ignored. The other rows have no usable
  // top-level route string, whether it is missing, a number, nested or not in an object, and fall
  // back to the first child.
  const struct {
    const char* input;
    const char* expect;
  } cases[] = {
      {R"({"route":"Billing"})", "billing"},
      {R"({})", "support"},
      {R"({"route":5})", "support"},
      {R"({"meta":{"route":"billing"}})", "support"},
      {R"("billing")", "support"},
      {R"(["billing"])", "support"},
  };
  for (const auto& c : cases) EXPECT_EQ(who(unit, parse(c.input)), c.expect) << c.input;
}

TEST(OrgUnit, NestedUnitsRouteByTheSameTextAndPassInputAndContextUnchanged) {
  Agent us("us-agent"), eu("eu-agent");
  auto team = UnitBuilder::make(UnitKind::Team, "team-eu", std::nullopt);
  team.children = {{"eu-agent", eu.callable}};
  auto dept = UnitBuilder::make(UnitKind::Department, "dept", std::nullopt);
  // At the org, "eu" is found in "europe" but not in "americas"; at the department it matches the
  // label "eu", which wraps the team. The team has a single child, so its round-robin can only
  // pick eu-agent.
  dept.children = {{"us", us.callable}, {"eu", team.build()}};
  auto org = UnitBuilder::make(UnitKind::Org, "org", std::nullopt);
  org.children = {{"americas", us.callable}, {"europe", dept.build()}};
  CallableRef unit = org.build();

  CallContext ctx;
  // Values unlike a default context, so a unit that made a new one for its child would fail the
  // checks below.
  ctx.agent_id = "caller";
  ctx.trace = {"run:x"};
  ctx.tokens = core::TokenBudget(77);
  const Json input = parse(R"({"route":"eu","q":1})");
  EXPECT_EQ(who(unit, input, ctx), "eu-agent");
  ASSERT_EQ(eu.inputs.size(), 1u);
  EXPECT_EQ(eu.inputs[0], input);
  EXPECT_EQ(eu.contexts[0].agent_id, "caller");
  EXPECT_EQ(eu.contexts[0].trace, std::vector<std::string>{"run:x"});
  EXPECT_EQ(eu.contexts[0].tokens.remaining, 77u);
  // The us agent sits at two levels and comes first at both, so a fallback at either level would
  // have reached it.
  EXPECT_TRUE(us.inputs.empty());
}

TEST(OrgUnit, AnEmptyUnitFailsWithItsLabelNotItsId) {
  // The display label is used in the error when there is one, and the id stands in for a missing
  // label.
  EXPECT_EQ(who(UnitBuilder::make(UnitKind::Team, "t2", "Tier two").build()), "error: internal: Tier two: no children");
  EXPECT_EQ(who(UnitBuilder::make(UnitKind::Team, "t1", std::nullopt).build()), "error: internal: t1: no children");
}

TEST(OrgUnit, AChildsErrorIsTheCallsError) {
  auto team = UnitBuilder::make(UnitKind::Team, "t1", std::nullopt);
  // The child's error text arrives as it is, with no unit name added.
  team.children = {{"bad", agent::make_fn_callable("bad", [](Json, CallContext) -> CallOp {
                      co_return fail(CoreError::tool("boom"));
                    })}};
  EXPECT_EQ(who(team.build()), "error: tool invocation failed: boom");
}

TEST(OrgUnit, ABuildIsASnapshotLabelledWithTheId) {
  Agent a1("a1"), a2("a2");
  auto team = UnitBuilder::make(UnitKind::Team, "t1", "Tier one");
  team.children.push_back({"a1", a1.callable});
  CallableRef before = team.build();
  // Changing the builder after build() must not reach the earlier callable, which keeps answering
  // a1 on repeated calls, while the later build cycles over both children.
  team.children.push_back({"a2", a2.callable});
  EXPECT_EQ(who(before), "a1");
  EXPECT_EQ(who(before), "a1");
  // The callable carries the id even though the builder has a separate display label, so parents
  // route by the label given in their own child list.
  EXPECT_EQ(before->label(), "t1");
  EXPECT_EQ(team.repr(), R"(Team(id="t1", children=2, label="Tier one"))");
  CallableRef after = team.build();
  EXPECT_EQ(who(after), "a1");
  EXPECT_EQ(who(after), "a2");
}

TEST(OrgUnit, ReprQuotesBothTextsForEveryKind) {
  EXPECT_EQ(UnitBuilder::make(UnitKind::Team, "t1", std::nullopt).repr(), R"(Team(id="t1", children=0, label="t1"))");
  // The quote and the line break come out as escapes, which keeps the text on one line, while a
  // non-ASCII letter in the next check stays readable.
  EXPECT_EQ(UnitBuilder::make(UnitKind::Department, "d\"1", "a\nb").repr(),
            R"(Department(id="d\"1", children=0, label="a\nb"))");
  EXPECT_EQ(UnitBuilder::make(UnitKind::Org, "o", "é").repr(), R"(Org(id="o", children=0, label="é"))");
}

TEST(OrgUnit, ResolvedPolicyIsTheOwnPolicyNarrowedByAParent) {
  auto org = UnitBuilder::make(UnitKind::Org, "o", std::nullopt);
  org.policy.allowed_toolsets = {"web", "files"};
  // The unit's toolsets are a separate field: "shell" does not turn up in the resolved policy.
  org.toolsets = {"shell"};
  EXPECT_EQ(org.resolved_policy().allowed_toolsets, (std::vector<std::string>{"web", "files"}));
  prompt::Policy parent;
  parent.allowed_toolsets = {"files"};
  // With a parent, only toolsets present in both lists remain, so "web" drops out.
  org.parent_policy = parent;
  EXPECT_EQ(org.resolved_policy().allowed_toolsets, std::vector<std::string>{"files"});
}

}  // namespace
}  // namespace nuvro::org
