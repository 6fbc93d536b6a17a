/*
 * Combines a parent policy with a child's by treating lists and limits separately: lists are
 * filtered by membership in the parent's, limits are reduced to the smaller value. Both inputs
 * stay unchanged.
 */
#include "engine/prompt/policy.hpp"

#include <algorithm>

namespace nuvro::prompt {
namespace {

std::vector<std::string> narrow_list(const std::vector<std::string>& parent,
                                     const std::vector<std::string>& child) {
  // An empty child list means the child sets none of its own.
  if (child.empty()) return parent;
  std::vector<std::string> out;
  // Walking the child's list fixes the order: parent [a, b] with child [b, x, b] gives [b, b].
  for (const auto& entry : child)
    if (std::find(parent.begin(), parent.end(), entry) != parent.end()) out.push_back(entry);
  return out;
}

template <class T>
std::optional<T> narrow_limit(const std::optional<T>& a, const std::optional<T>& b) {
  // Limits of 4000 and 1000 give 1000; with one side unset the other applies, and with both unset
  // the result stays unset.
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

Policy Policy::narrow(const Policy& child) const {
  return Policy{
      narrow_list(allowed_toolsets, child.allowed_toolsets),
      narrow_limit(max_tokens_per_call, child.max_tokens_per_call),
      narrow_limit(max_money_micro_usd_per_call, child.max_money_micro_usd_per_call),
      narrow_list(allowed_models, child.allowed_models),
  };
}

}  // namespace nuvro::prompt
