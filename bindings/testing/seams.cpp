// Gathering the test seams onto their submodules.
#include "bindings/testing/seams.hpp"

namespace nuvro::py {

// Binds tables of C functions to Python modules, stopping with -1 at the first failure; what was
// set before then stays set. add_test_seams looks up each submodule on the native module, so these
// must exist already, and passes it to its adder, which comes back here with its table.
int add_seam_functions(PyObject* module, std::span<PyMethodDef> defs) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef& def : defs) {
    // Python keeps the pointer to def rather than a copy, so the tables must outlive the
    // functions.
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, modname.get()));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

int add_test_seams(PyObject* native) {
  using Add = int (*)(PyObject*);
  static constexpr struct {
    const char* submodule;
    Add add;
  } kSeams[] = {
      {"core", &add_typed_seams},
      {"context", &add_context_seams},
      {"strategy", &add_strategy_seams},
      {"strategy", &add_strategy_guest_seams},
      {"guest", &add_guest_seams},
      {"persona", &add_persona_seams},
      {"parser", &add_parser_seams},
      {"instruction", &add_instruction_seams},
      {"observability", &add_observability_seams},
      {"host", &add_host_seams},
      {"channel", &add_channel_seams},
      {"stt", &add_stt_seams},
      {"stt", &add_net_seams},
      {"tts", &add_tts_seams},
  };
  for (const auto& s : kSeams) {
    Ref sub = Ref::steal(PyObject_GetAttrString(native, s.submodule));
    if (!sub || s.add(sub.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace nuvro::py
