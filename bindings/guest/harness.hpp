#pragma once
// Python objects as the harness loop and termination strategies (bindings/guest/harness.cpp):
// lenient adapters (the `harness` submodule's *_from_factory handles) and strict adapters
// (`Harness.from_spec`). Each keeps its target in a GuestTarget. Lock held to make one.
#include <initializer_list>
#include <string>

#include "bindings/frame/gil.hpp"
#include "bindings/guest/registry.hpp"
#include "engine/harness/harness.hpp"

namespace nuvro::py {

harness::LoopStrategyHandle make_lenient_loop_strategy(SharedPy target);
harness::TerminationStrategyHandle make_lenient_termination(SharedPy target);
harness::LoopStrategyHandle make_strict_loop_strategy(std::string key, GuestObject target);
harness::TerminationStrategyHandle make_strict_termination(std::string key, GuestObject target);

// One entry of ordered_dict: the value is a new reference (stolen), or nullptr when making it
// failed with the error set.
struct DictItem {
  const char* key;
  PyObject* value;
};
// A new dict holding `items` in their order; nullptr with the error set when any value is
// missing. Lock held.
PyObject* ordered_dict(std::initializer_list<DictItem> items);

}  // namespace nuvro::py
