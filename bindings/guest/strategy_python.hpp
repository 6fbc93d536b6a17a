#pragma once
// Python objects as the strategies of the `strategy` submodule: each adapter holds the object
// found in the guest registry (the target) in a GuestTarget: the target answers when it has the
// method, else a callable target is a factory, called once per adapter on first need and its
// instance kept; else the call fails with the TypeError of guest_method. Failures are CoreError::internal with the
// prefixes "tool strategy select: ", "tool strategy refs: ", "skill strategy applicable: ",
// "skill strategy result: ", "memory strategy retrieve: ", "memory strategy result: ",
// "memory strategy store: ", "policy strategy: ", "routing strategy: " and
// "routing strategy result: ", followed by the Python error's display.
#include "bindings/frame/gil.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::py {

prompt::ToolStrategyHandle make_py_tool_strategy(SharedPy target);
prompt::SkillStrategyHandle make_py_skill_strategy(SharedPy target);
prompt::MemoryStrategyHandle make_py_memory_strategy(SharedPy target);
prompt::PolicyStrategyHandle make_py_policy_strategy(SharedPy target);
prompt::RoutingStrategyHandle make_py_routing_strategy(SharedPy target);

}  // namespace nuvro::py
