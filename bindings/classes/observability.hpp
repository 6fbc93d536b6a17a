#pragma once
// The `Event` class of the `observability` submodule, which the Python tracer adapter hands to
// the objects it calls, and the reader of `bus=` arguments.
#include "bindings/catalogue/pyclass.hpp"
#include "engine/observe/bus.hpp"
#include "engine/observe/event.hpp"

namespace nuvro::py {

struct EventClass : PyClass<EventClass, ClassId::observability_Event, observe::Event> {
  static void define(TypeDef& t);
};

// The bus handle of an `EventBus` object; false with the type mismatch set for anything else.
// Lock held.
bool extract_event_bus(PyObject* o, observe::EventBus& out);

}  // namespace nuvro::py
