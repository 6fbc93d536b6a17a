#pragma once
// A Python object as the engine's asynchronous scorer. The adapter holds the object registered
// at build time as its GuestTarget: the object answers itself when it has `score` (a class that
// defines it too, uninstantiated); otherwise it is a factory, called once on the adapter's first
// need and its instance kept. `score(expected, actual)` gets the two values as Python objects;
// a coroutine (inspect.iscoroutine only) is awaited on the loop of the scoring's caller.
//
// The result is a ScorerOutcome object, or anything that converts to the outcome's JSON form.
// Nothing raises: a failing step gives the outcome (false, 0, "guest scorer <key> <step>:
// <Type>: <text>"), the step "call", "coroutine check", "await" or "result".
#include <string>

#include "bindings/guest/registry.hpp"
#include "engine/registry/scorer.hpp"

namespace nuvro::py {

registry::AsyncScorerHandle make_guest_async_scorer(std::string key, GuestObject target);

}  // namespace nuvro::py
