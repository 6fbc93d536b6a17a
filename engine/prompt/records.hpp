#pragma once
// What strategies report back: the skills and tools they picked for a turn, where a request is
// routed, whether a loop stops and whether a request is allowed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// engine/agent depends on this area, so the callable stays a forward declaration here.
namespace nuvro::agent {
class Callable;
}  // namespace nuvro::agent

namespace nuvro::prompt {

// The invoker of a tool or of a routed request. Copying a record shares the callable.
using CallableHandle = std::shared_ptr<agent::Callable>;

struct SkillRef {
  std::string id;
  std::string name;
  std::uint8_t priority = 0;
};

struct ToolRef {
  std::string id;
  std::string name;
  CallableHandle handle;
};

struct RoutingTarget {
  std::string label;
  CallableHandle handle;
};

// Whether a loop stops: kind "done" with a reason, or "continue" without one.
struct Termination {
  std::string kind;
  std::optional<std::string> reason;

  static Termination done(std::string reason) { return {"done", std::move(reason)}; }
  static Termination continue_() { return {"continue", std::nullopt}; }
  bool is_done() const { return kind == "done"; }
  bool operator==(const Termination&) const = default;
};

// A policy answer as Python sees it: kind "allow", or "deny" with a reason.
struct PolicyDecision {
  std::string kind;
  std::optional<std::string> reason;

  static PolicyDecision allow() { return {"allow", std::nullopt}; }
  static PolicyDecision deny(std::string reason) { return {"deny", std::move(reason)}; }
  bool operator==(const PolicyDecision&) const = default;
};

// A policy answer as the engine acts on it: allow, or deny with a reason text.
class PolicyVerdict {
 public:
  static PolicyVerdict allow() { return PolicyVerdict(false, {}); }
  static PolicyVerdict deny(std::string reason) { return PolicyVerdict(true, std::move(reason)); }
  // Exactly the kind "deny" denies (an absent reason reads as the empty text); any other kind allows.
  static PolicyVerdict from_decision(const PolicyDecision& d);

  bool allowed() const { return !denied_; }
  bool denied() const { return denied_; }
  // The deny reason; empty when allowed.
  const std::string& reason() const { return reason_; }
  PolicyDecision to_decision() const;
  bool operator==(const PolicyVerdict&) const = default;

 private:
  PolicyVerdict(bool denied, std::string reason) : denied_(denied), reason_(std::move(reason)) {}
  bool denied_;
  std::string reason_;
};

}  // namespace nuvro::prompt
