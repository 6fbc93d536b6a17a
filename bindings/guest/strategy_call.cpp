/*
 * Packs a strategy's positional arguments into one tuple; the first conversion that fails ends the
 * build with its Python error still set.
 */
#include "bindings/guest/strategy_call.hpp"

namespace nuvro::py {

Ref context_and_budget(const prompt::StrategyContext& ctx, std::uint32_t remaining) {
  Ref c = Ref::steal(strategy_context_to_py(ctx));
  if (!c) return {};
  Ref b = Ref::steal(Py_BuildValue("{s:k}", "remaining", (unsigned long)remaining));
  if (!b) return {};
  return Ref::steal(PyTuple_Pack(2, c.get(), b.get()));
}

}  // namespace nuvro::py
