// The strategy and knowledge handle classes of `guest` and their build functions.
#include "bindings/guest/adapter_classes.hpp"

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/guest/knowledge.hpp"
#include "bindings/guest/strategies.hpp"

namespace nuvro::py {

const char* guest_adapter_doc(ClassId id) {
  // One id has a text of its own; for the rest the result is an empty string rather than a null
  // pointer.
  if (id == ClassId::guest_GuestInstruction)
    return "An opaque handle on an instruction strategy. Python interfaces accept an instruction strategy through this handle without exposing the strategy interface itself.";
  return "";
}

int add_guest_adapter_classes(PyObject* m) {
  // Classes are added from left to right, and the chain stops at the first failure: those added
  // before it stay in the module.
  if (add_class<GuestInstructionClass>(m) < 0 || add_class<GuestMemoryStrategyClass>(m) < 0 ||
      add_class<GuestSkillStrategyClass>(m) < 0 || add_class<GuestPersonaClass>(m) < 0 ||
      add_class<GuestMemoryStoreClass>(m) < 0 || add_class<GuestEmbedderClass>(m) < 0)
    return -1;
  return 0;
}

int add_guest_builder_functions(PyObject* m) {
  // Strategy builders go in before knowledge builders, which are not tried if the first group
  // fails.
  if (add_guest_strategy_builders(m) < 0 || add_guest_knowledge_builders(m) < 0) return -1;
  return 0;
}

}  // namespace nuvro::py
