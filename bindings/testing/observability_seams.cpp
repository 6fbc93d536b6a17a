// Test seams of `observability`:
//   _test_emit_runs(bus, n)   emits n "backpressure" events in the run "r" from C++, without the
//                             lock: the bus and its engine subscribers alone, for the benchmark
#include <cstdint>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/observability.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {
namespace {

PyObject* test_emit_runs(PyObject* bus_obj, std::uint64_t n) {
  observe::EventBus bus;
  if (!extract_event_bus(bus_obj, bus)) return nullptr;
  {
    GilRelease nogil;
    for (std::uint64_t i = 0; i < n; ++i) bus.emit_in_run(observe::Backpressure{"/python", 0, 0}, "r", std::nullopt);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_observability_seams[] = {function<&test_emit_runs>("_test_emit_runs", {"bus", "n"})};

}  // namespace

int add_observability_seams(PyObject* observability) { return add_seam_functions(observability, g_observability_seams); }

}  // namespace nuvro::py
