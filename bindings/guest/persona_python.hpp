#pragma once
// Python objects as persona strategies and reconcilers. Each adapter holds one GuestTarget: an
// object that has the method is used as it is; one that lacks it is called once, on first need,
// and its instance kept.
//
// resolve(ctx, budget): `resolve(ctx_dict, {"remaining": n})`, awaited when it is a coroutine. A
// RenderedPersona is taken whole; a dict gives "identity" (a str, else "") and "estimated_tokens"
// (a non-negative int saturated to u32, else 0); the budget is lowered by the estimate afterwards,
// stopping at zero. Failures are CoreError::internal "persona strategy resolve: " (the call) or
// "persona strategy result: " (the result), followed by the Python error's display.
//
// reconcile(layers): `reconcile([(RenderedPersona, weight), ...])`, never awaited; a PersonaValue
// is taken whole, a dict gives its "identity". The interface cannot fail, so any failure gives
// the empty persona value, with one warning naming the key and the Python error.
#include <string>

#include "bindings/guest/registry.hpp"
#include "engine/prompt/persona.hpp"

namespace nuvro::py {

prompt::PersonaStrategyHandle make_py_persona_strategy(GuestObject target);
prompt::PersonaReconcilerHandle make_py_persona_reconciler(GuestObject target, std::string key);

}  // namespace nuvro::py
