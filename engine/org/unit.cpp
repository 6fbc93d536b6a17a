/*
 * Builds a callable that forwards each call to one child picked by a routing strategy. Building
 * copies the children, so later changes to the builder's list do not reach the callable, while a
 * strategy handle set on the builder is shared by its builds. A call reads the route from the
 * input, awaits the strategy's choice, then hands input and context to that child.
 */
#include "engine/org/unit.hpp"

#include <memory>
#include <utility>

#include "engine/base/parts.hpp"
#include "engine/base/text.hpp"

namespace nuvro::org {

namespace {

// The two texts differ in use: name_ is what label() reports, while label_ appears only in the
// empty-list error.
class UnitCallable final : public agent::Callable, public base::Composite {
 public:
  UnitCallable(std::string name, std::string label, Children children, OrgRoutingStrategyHandle strategy)
      : name_(std::move(name)), label_(std::move(label)), children_(std::move(children)), strategy_(std::move(strategy)) {}

  agent::CallOp call(Json input, agent::CallContext ctx) const override {
    return run(this, std::move(input), std::move(ctx));
  }
  std::string_view label() const override { return name_; }
  // Children go first, then the strategy; the first non-zero result stops the visit and is
  // returned.
  int visit_parts(base::PartVisitor& v) const override {
    for (const ChildEntry& c : children_)
      if (int r = v(c.child)) return r;
    return v(strategy_);
  }

 private:
  static agent::CallOp run(const UnitCallable* self, Json input, agent::CallContext ctx) {
    // A local copy, because pick_child borrows the text until it completes. The input keeps its
    // "route", so a child that is itself a unit routes on the same text.
    const std::string route = route_of(input);
    if (self->children_.empty()) co_return fail(CoreError::internal(self->label_ + ": no children"));
    PickOp pick = self->strategy_->pick_child(self->children_, route);
    Result<agent::CallableRef> chosen = co_await std::move(pick);
    if (!chosen) co_return fail(std::move(chosen.error()));
    agent::CallOp op = agent::call_shared(std::move(*chosen), std::move(input), std::move(ctx));
    co_return co_await std::move(op);
  }

  std::string name_;
  std::string label_;
  Children children_;
  OrgRoutingStrategyHandle strategy_;
};

}  // namespace

std::string_view unit_kind_name(UnitKind kind) {
  switch (kind) {
    case UnitKind::Team: return "Team";
    case UnitKind::Department: return "Department";
    case UnitKind::Org: return "Org";
  }
  return "Team";
}

std::string route_of(const Json& input) {
  if (!input.is_object()) return {};
  auto it = input.find("route");
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

UnitBuilder UnitBuilder::make(UnitKind kind, std::string id, std::optional<std::string> label) {
  UnitBuilder b;
  b.kind = kind;
  // The id is copied here before the next line moves it; the other order would read a moved-from
  // string.
  b.label = label ? std::move(*label) : id;
  b.id = std::move(id);
  return b;
}

agent::CallableRef UnitBuilder::build() const {
  // A local handle, so routing stays null and two builds of a Team without one each count from 0.
  OrgRoutingStrategyHandle strategy = routing;
  if (!strategy) {
    if (kind == UnitKind::Team) strategy = std::make_shared<RoundRobinRouter>();
    else strategy = std::make_shared<CapabilityMatchRouter>();
  }
  return make_unit_callable(id, label, children, std::move(strategy));
}

prompt::Policy UnitBuilder::resolved_policy() const {
  if (!parent_policy) return policy;
  return parent_policy->narrow(policy);
}

std::string UnitBuilder::repr() const {
  std::string out(unit_kind_name(kind));
  out += "(id=";
  append_quoted(out, id);
  out += ", children=";
  out += std::to_string(children.size());
  out += ", label=";
  append_quoted(out, label);
  out += ')';
  return out;
}

agent::CallableRef make_unit_callable(std::string name, std::string label, Children children,
                                      OrgRoutingStrategyHandle strategy) {
  return std::make_shared<UnitCallable>(std::move(name), std::move(label), std::move(children), std::move(strategy));
}

}  // namespace nuvro::org
