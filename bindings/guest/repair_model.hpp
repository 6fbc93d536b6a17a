#pragma once
// A Python object registered in the guest registry serving as the engine's repair model.
//
// `repair(original, hint)` resolves the object answering `repair` through its GuestTarget (the
// object itself when it has the attribute, else the instance its factory made for this adapter),
// calls it with the two texts under the lock, awaits a coroutine without it (await_if_coroutine,
// whose errors pass unchanged) and reads the result as a str under the lock again. Failures are
// CoreError::internal "py repair: " (resolving or calling) and "py repair result: " (a result
// that is not a str), followed by the Python error's display.
#include "bindings/guest/registry.hpp"
#include "engine/prompt/parser_repair.hpp"

namespace nuvro::py {

prompt::RepairModelHandle make_guest_repair_model(GuestObject target);

}  // namespace nuvro::py
