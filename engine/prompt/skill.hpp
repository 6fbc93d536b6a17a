#pragma once
// Skills: capabilities an agent takes on for a turn, versioned sets of them, and the two stock
// skill strategies (a fixed set, and one triggered by keywords in the user's text).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/semver.hpp"
#include "engine/core/records.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::prompt {

struct Skill {
  std::string id;
  // The key a keyword strategy looks trigger words up under.
  std::string name;
  std::string instruction_fragment;
  std::vector<std::string> tool_overlay;
  std::optional<core::MemoryNamespace> memory_namespace;
  std::vector<std::string> keywords;
  std::uint8_t priority = 5;

  SkillRef ref() const { return SkillRef{id, name, priority}; }
  bool operator==(const Skill&) const = default;
};

struct SkillSet {
  std::string id;
  Version version;
  std::vector<Skill> skills;
};

// Skill(id="s1", name="search", priority=5)
std::string repr(const Skill& skill);
// SkillSet(id="set", version="1.2.3", skills=2)
std::string repr(const SkillSet& set);

// Every held skill, in held order, whatever the turn.
class StaticSkillStrategy final : public SkillStrategy {
 public:
  explicit StaticSkillStrategy(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  Awaitable<std::vector<SkillRef>> applicable(const StrategyContext& ctx,
                                              core::TokenBudget& budget) const override;

 private:
  std::vector<Skill> skills_;
};

// Selects a skill when one of its keywords occurs in the turn's user text (the history is not
// searched), both fully lower-cased; a plain substring test, so an empty keyword always matches.
// The selected skills come back by priority, highest first, ties in held order.
class KeywordSkillStrategy final : public SkillStrategy {
 public:
  // Each skill's `keywords` are the ones it is matched by.
  explicit KeywordSkillStrategy(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  Awaitable<std::vector<SkillRef>> applicable(const StrategyContext& ctx,
                                              core::TokenBudget& budget) const override;

 private:
  std::vector<Skill> skills_;
};

}  // namespace nuvro::prompt
