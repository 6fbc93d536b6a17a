#pragma once
// Test seams: `_test_*` functions for the test suite and the benchmarks, compiled only when the
// tests are built (NUVRO_BUILD_TESTS; the wheel has none). They are set as attributes of their
// submodules after start-up and are not listed in `__all__`.
#include <span>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Adds every seam to its submodule of `native` (the _native module, fully built).
int add_test_seams(PyObject* native);

// Sets each function of `defs` on `module` (bound to it) without touching `__all__`.
int add_seam_functions(PyObject* module, std::span<PyMethodDef> defs);

}  // namespace nuvro::py
