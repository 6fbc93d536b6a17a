#pragma once
// The parts of the `guest` submodule that the strategy and knowledge adapters contribute.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Adds GuestInstruction, GuestMemoryStrategy, GuestSkillStrategy, GuestPersona, GuestMemoryStore
// and GuestEmbedder to `guest`, in that order.
int add_guest_adapter_classes(PyObject* guest_module);

// Adds build_guest_instruction_strategy, build_guest_memory_strategy, build_guest_skill_strategy,
// build_guest_persona, build_guest_memory_store and build_guest_embedder to `guest`, in that
// order (those that exist), after build_guest_toolset.
int add_guest_builder_functions(PyObject* guest_module);

}  // namespace nuvro::py
