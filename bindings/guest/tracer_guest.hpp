#pragma once
// A registered Python object as a tracer. Its `on_event(event)` gets an `Event` copy (an object
// without `on_event` is skipped: success, nothing called); `flush()` is called with no arguments
// (a missing one fails with its AttributeError). Either may return a coroutine, which is awaited
// without the lock on the loop of the work that started the call. The object answering is the
// target when it has the method, else the one instance a callable target makes for this
// adapter. Failures: CoreError::internal "py tracer on_event: " / "py tracer flush: " + the
// Python error's display; a coroutine's failure as await_if_coroutine gives it.
//
// Through the bus, on_event starts detached on the loop of the emitting work: its engine task's,
// else the asyncio loop running on the emitting thread; with neither, a coroutine it returns
// cannot run and that event is lost for this tracer.
#include "bindings/guest/registry.hpp"
#include "engine/observe/tracer.hpp"

namespace nuvro::py {

observe::TracerHandle make_guest_tracer(GuestObject target);

}  // namespace nuvro::py
