// Module start-up: the entry point, the one-time creation of _native and its submodules.
#include <atomic>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Module initialisation of the native engine, exposed as `nuvro_agents._native`. "
    "It builds the module once per process and fills it with its submodules. "
    "The entry point's name is derived from the library's name, which is what the interpreter looks up on "
    "import.",
    0,  // no per-module state: a second import returns the same module object
    nullptr,
};

std::atomic<std::int64_t> g_owner{-1};
PyObject* g_module = nullptr;

int add_errors(PyObject* parent) {
  Ref errors = new_submodule("errors");
  if (!errors) return -1;
  for (int i = 0; i < int(Exc::Count_); ++i) {
    if (add_to_module(errors.get(), exception_name(Exc(i)), exception_type(Exc(i))) < 0) return -1;
  }
  return attach_submodule(parent, errors.get());
}

int body(PyObject* m) {
  Ref version = Ref::steal(PyUnicode_FromString("0.21.0"));
  if (!version || add_to_module(m, "__version__", version.get()) < 0) return -1;
  using Step = int (*)(PyObject*);
  static constexpr Step kSteps[] = {
      add_errors,
      register_core_module,
      register_callable_module,
      register_strategy_module,
      register_embed_module,
      register_memory_module,
      register_instruction_module,
      register_context_module,
      register_state_module,
      register_observability_module,
      register_org_module,
      register_registry_module,
      register_retriever_module,
      register_ingest_module,
      register_tool_module,
      register_skill_module,
      register_persona_module,
      register_parser_module,
      register_cache_module,
      register_agent_module,
      register_workflow_module,
      register_harness_module,
      register_eval_module,
      register_host_module,
      register_guest_module,
      register_harness_adapters,
      register_stt_module,
      register_stt_harness_module,
      register_coding_cli_module,
      register_agent_sdk_module,
      register_sandbox_module,
      register_channel_module,
      register_tts_module,
      register_voice_module,
      register_voice_extras_module,
  };
  for (Step s : kSteps)
    if (s(m) < 0) return -1;
  return 0;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  std::int64_t expected = -1;
  if (!g_owner.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "nuvro_agents._native does not yet support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  Ref m = Ref::steal(PyModule_Create2(&g_module_def, 1013));
  if (!m) return nullptr;
  if (body(m.get()) < 0) return nullptr;
  if (!g_module) g_module = Py_NewRef(m.get());
  return Py_NewRef(g_module);
}

}  // namespace

Ref new_submodule(const char* name) { return Ref::steal(PyModule_New(name)); }

int attach_submodule(PyObject* parent, PyObject* sub) {
  const char* name = PyModule_GetName(sub);
  if (!name) return -1;
  return add_to_module(parent, name, sub);
}

int register_table_module(PyObject* parent, const char* name) {
  Ref m = new_submodule(name);
  if (!m || add_placeholder_classes(m.get(), name) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

PyMODINIT_FUNC PyInit__native() {
  return nuvro::py::guard([] { return nuvro::py::init(); });
}
