#pragma once
// The grant set an agent, team or organisation works under, and its narrowing by the
// enclosing unit's policy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvro::prompt {

struct Policy {
  std::vector<std::string> allowed_toolsets;
  std::optional<std::uint32_t> max_tokens_per_call;
  std::optional<std::uint64_t> max_money_micro_usd_per_call;
  std::vector<std::string> allowed_models;

  // This policy as the parent, narrowed by `child`. A child list that is empty inherits the
  // parent's list; otherwise it keeps, in the child's order and with its duplicates, the entries
  // the parent grants. Each limit is the smaller of those present.
  Policy narrow(const Policy& child) const;
};

}  // namespace nuvro::prompt
