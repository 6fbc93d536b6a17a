/*
 * Prints skills and picks those that apply to a turn. Both strategies hand out light references
 * rather than whole skills and leave the budget untouched. The static one ignores the turn, while
 * the keyword one filters by the user's text and then ranks the hits.
 */
#include "engine/prompt/skill.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace nuvro::prompt {

std::string repr(const Skill& skill) {
  std::string s = "Skill(id=";
  append_quoted(s, skill.id);
  s += ", name=";
  append_quoted(s, skill.name);
  s += ", priority=";
  s += std::to_string(unsigned(skill.priority));
  s += ')';
  return s;
}

std::string repr(const SkillSet& set) {
  std::string s = "SkillSet(id=";
  append_quoted(s, set.id);
  s += ", version=";
  append_quoted(s, set.version.to_string());
  s += ", skills=";
  s += std::to_string(set.skills.size());
  s += ')';
  return s;
}

Awaitable<std::vector<SkillRef>> StaticSkillStrategy::applicable(const StrategyContext&,
                                                                 core::TokenBudget&) const {
  std::vector<SkillRef> out;
  out.reserve(skills_.size());
  for (const Skill& s : skills_) out.push_back(s.ref());
  co_return out;
}

Awaitable<std::vector<SkillRef>> KeywordSkillStrategy::applicable(const StrategyContext& ctx,
                                                                  core::TokenBudget&) const {
  // Lower-cased once for all skills; the keywords are lower-cased at each comparison, so they may
  // be stored in any case.
  const std::string text = lower_full(ctx.turn.user);
  std::vector<SkillRef> out;
  for (const Skill& s : skills_) {
    bool hit = std::ranges::any_of(s.keywords, [&](const std::string& k) {
      return text.find(lower_full(k)) != std::string::npos;
    });
    if (hit) out.push_back(s.ref());
  }
  // Stability keeps ties in held order: priorities 5, 9, 5 come out as 9, then the two fives as
  // they were held.
  std::ranges::stable_sort(out, std::ranges::greater{}, &SkillRef::priority);
  co_return out;
}

}  // namespace nuvro::prompt
