#pragma once
// Teams, departments and orgs: builders of routing callables.
//
// A builder collects labelled children (any callables, units included), a routing strategy, a
// policy and toolset grants; `build` freezes a snapshot of the children and the strategy into a
// callable that routes each call to one child. The policy, parent policy and grants stay on the
// builder: a built unit only routes to opaque callables and makes no tool or model call of its
// own to check them against.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent/callable.hpp"
#include "engine/org/routing.hpp"
#include "engine/prompt/policy.hpp"

namespace nuvro::org {

enum class UnitKind : std::uint8_t { Team, Department, Org };

// "Team", "Department", "Org".
std::string_view unit_kind_name(UnitKind kind);

struct UnitBuilder {
  UnitKind kind = UnitKind::Team;
  prompt::Policy policy;
  std::optional<prompt::Policy> parent_policy;  // set only on an Org
  std::string id;
  std::string label;
  Children children;
  std::vector<std::string> toolsets;
  OrgRoutingStrategyHandle routing;  // null: the kind's default, made by each build

  // Without a label the id serves as one.
  static UnitBuilder make(UnitKind kind, std::string id, std::optional<std::string> label);

  // A callable labelled with the id over a snapshot of the children. Without a routing handle a
  // Team gets a new round-robin router (its own counter), a Department or Org capability-match.
  agent::CallableRef build() const;

  // The policy, narrowed by the parent policy when one is set.
  prompt::Policy resolved_policy() const;

  // Kind(id="…", children=N, label="…") with both texts in quoted form.
  std::string repr() const;
};

// The routing callable itself: the route is the input's top-level "route" when it is a string,
// else empty; an empty child list fails with "<label>: no children"; the chosen child gets the
// same input and context, and its result or error is the call's.
agent::CallableRef make_unit_callable(std::string name, std::string label, Children children,
                                      OrgRoutingStrategyHandle strategy);

// The route text of an input: its top-level "route" member when that is a string.
std::string route_of(const Json& input);

}  // namespace nuvro::org
