#pragma once
// Python objects as the engine's task, behaviour and instruction strategies. Each adapter holds
// the registered object as its GuestTarget: the object answers itself when it has the method
// (`resolve` for task and behaviour, `render` for instruction); otherwise it is a factory, called
// once on the adapter's first need and its instance kept. The method gets the context dict and
// {"remaining": n}; a coroutine is awaited.
//
// Failures are CoreError::internal: "task resolve: ", "behavior resolve: " or
// "instruction render: " for the call, "task resolve result: " ... for a result of the wrong
// form, each followed by the Python error's display. A task or behaviour result must be a str;
// an instruction result a RenderedInstructions, or a dict with a str "system_prompt" and an
// optional "estimated_tokens" in the unsigned 32-bit range (0 when absent).
#include "bindings/guest/registry.hpp"
#include "engine/prompt/instruction.hpp"

namespace nuvro::py {

prompt::TaskStrategyHandle make_py_task_strategy(GuestObject target);
prompt::BehaviorStrategyHandle make_py_behavior_strategy(GuestObject target);
prompt::InstructionStrategyHandle make_py_instruction_strategy(GuestObject target);

}  // namespace nuvro::py
