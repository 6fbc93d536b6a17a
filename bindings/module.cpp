// Module start-up: the entry point, the one-time creation of _native and its submodules.
#include <atomic>
#include <cstddef>
#include <iterator>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/catalogue/submodule.hpp"
#include "bindings/frame/collections_paused.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/modules/modules.hpp"
#ifdef NUVRO_TEST_SEAMS
#include "bindings/testing/seams.hpp"
#endif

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

// Id of the interpreter that claimed the module, -1 while there is none. The claim outlives a
// failed build, so the same interpreter may try the import again.
std::atomic<std::int64_t> g_owner{-1};
PyObject* g_module = nullptr;

int add_errors(PyObject* parent) {
  Ref errors = new_submodule("errors");
  if (!errors) return -1;
  // Relies on the Exc values running from 0 without gaps up to Count_.
  for (int i = 0; i < int(Exc::Count_); ++i) {
    if (add_to_module(errors.get(), exception_name(Exc(i)), exception_type(Exc(i))) < 0) return -1;
  }
  return attach_submodule(parent, errors.get());
}

// One registration step per run of rows in the class table, in table order.
using Step = int (*)(PyObject*);
struct StepRow {
  const char* step;
  Step run;
};
#define NUVRO_CLASS(ident, sub, name, flags) {#sub, &register_##sub##_module},
#define NUVRO_CLASS_OF(ident, step, sub, name, flags) {#step, &register_##step##_module},
// The same list expands to one row per class, each holding its submodule's registration function,
// so neighbouring classes of one submodule repeat that function.
constexpr StepRow kRows[] = {
#include "bindings/catalogue/classes.def"
};
#undef NUVRO_CLASS_OF
#undef NUVRO_CLASS
static_assert(std::size(kRows) == kClassCount);

int body(PyObject* m) {
  // NUVRO_VERSION: pyproject.toml's (CMakeLists.txt).
  Ref version = Ref::steal(PyUnicode_FromString(NUVRO_VERSION));
  if (!version || add_to_module(m, "__version__", version.get()) < 0) return -1;
  if (add_errors(m) < 0) return -1;
  for (std::size_t i = 0; i < kClassCount; ++i) {
    // Runs the function once per run of equal rows: rows A, A, B call A, skip, then call B. Rows
    // of one submodule must therefore stay adjacent in the table, or it would be registered twice.
    if (i > 0 && kRows[i].run == kRows[i - 1].run) continue;
    if (kRows[i].run(m) < 0) return -1;
  }
#ifdef NUVRO_TEST_SEAMS
  if (add_test_seams(m) < 0) return -1;
#endif
  return 0;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  std::int64_t expected = -1;
  // A failed exchange writes the current owner into `expected`. The first import succeeds with -1,
  // a repeat from the same interpreter finds its own id and passes, and a different id is refused.
  if (!g_owner.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "nuvro_agents._native does not yet support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  Ref m = Ref::steal(PyModule_Create2(&g_module_def, 1013));
  if (!m) return nullptr;
  // Start-up allocates thousands of objects that all live on (types, descriptors, functions).
  int built;
  {
    CollectionsPaused paused;
    built = body(m.get());
  }
  if (built < 0) return nullptr;
  // Stored only after a complete build, so a failed one leaves nothing behind for the next import.
  // The check keeps a module stored in the meantime, and the global holds its own reference
  // besides the one returned.
  if (!g_module) g_module = Py_NewRef(m.get());
  return Py_NewRef(g_module);
}

}  // namespace

}  // namespace nuvro::py

PyMODINIT_FUNC PyInit__native() {
  return nuvro::py::guard([] { return nuvro::py::init(); });
}
