/*
 * Converts policy answers between the decision with a text kind and the verdict with a flag; a
 * denial without a reason returns from the round trip with an empty one.
 */
#include "engine/prompt/records.hpp"

namespace nuvro::prompt {

PolicyVerdict PolicyVerdict::from_decision(const PolicyDecision& d) {
  if (d.kind == "deny") return deny(d.reason.value_or(std::string()));
  return allow();
}

PolicyDecision PolicyVerdict::to_decision() const {
  return denied_ ? PolicyDecision::deny(reason_) : PolicyDecision::allow();
}

}  // namespace nuvro::prompt
