/*
 * Passes trace events and flushes to a Python object and chooses the executor for detached work.
 * Each operation makes its Python call under the lock, then lets go of it before settling the
 * result, which may be a coroutine to await. The target is shared between the tracer and its
 * running operations. The executor is tied to a Python event loop when one is recorded or running
 * on the calling thread; otherwise none is offered.
 */
#include "bindings/guest/tracer_guest.hpp"

#include <memory>
#include <utility>

#include "bindings/classes/observability.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/call.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;

// asyncio._get_running_loop, kept once found (None when no loop runs here, never raising).
// Lock held; nullptr with the error set.
PyObject* running_loop_getter() {
  static PyObject* fn = nullptr;  // filled under the lock
  if (fn) return fn;
  Ref m = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref f = m ? Ref::steal(PyObject_GetAttrString(m.get(), "_get_running_loop")) : Ref();
  // Tested again because the import can let another thread run and fill `fn` first; this reference
  // is then simply dropped. After a failure `fn` stays null and the next call retries.
  if (f && !fn) fn = f.release();
  return fn;
}

CoreError failure(const char* what) { return internal_error(what, fetch_py_error()); }

// The Python call made under the lock: its result, or nothing when there was nothing to call.
Result<PyHandle> call_on_event(GuestTarget& target, observe::Event event) {
  GilGuard gil;
  constexpr const char* kWhat = "py tracer on_event: ";
  Ref obj = guest_method(target, "on_event", Lacking::factory_else_target);
  if (!obj) return fail(failure(kWhat));
  Ref fn = Ref::steal(PyObject_GetAttrString(obj.get(), "on_event"));
  if (!fn) {
    // An object without `on_event` ignores events: the empty handle counts as success. Other
    // errors from the lookup, such as a ValueError raised by a property, fail the call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(failure(kWhat));
    PyErr_Clear();
    return PyHandle();
  }
  Ref arg = Ref::steal(EventClass::wrap(std::move(event)));
  Ref r = arg ? Ref::steal(PyObject_CallOneArg(fn.get(), arg.get())) : Ref();
  if (!r) return fail(failure(kWhat));
  return PyHandle::from(std::move(r));
}

Result<PyHandle> call_flush(GuestTarget& target) {
  GilGuard gil;
  constexpr const char* kWhat = "py tracer flush: ";
  Ref obj = guest_method(target, "flush", Lacking::factory_else_target);
  // Each step is skipped once one before it gave null, so the first error is the one reported. A
  // missing `flush` is an error here, unlike a missing `on_event`.
  Ref fn = obj ? Ref::steal(PyObject_GetAttrString(obj.get(), "flush")) : Ref();
  Ref r = fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref();
  if (!r) return fail(failure(kWhat));
  return PyHandle::from(std::move(r));
}

asio::awaitable<Result<void>> settle(Result<PyHandle> returned) {
  if (!returned) co_return fail(returned.error());
  // The empty handle means nothing was called, so there is nothing to await.
  if (!*returned) co_return Result<void>{};
  Result<PyHandle> done = co_await await_if_coroutine(std::move(*returned));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

class GuestTracer final : public observe::Tracer, public PyRefHolder {
 public:
  explicit GuestTracer(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  asio::awaitable<Result<void>> on_event(observe::Event event) const override {
    return run_on_event(target_, std::move(event));
  }
  asio::awaitable<Result<void>> flush() const override { return run_flush(target_); }

  std::optional<asio::any_io_executor> detached_executor() const override {
    rt::Runtime* here = rt::Runtime::current();
    // Work stays on the current runtime when called from one of its workers; from other threads it
    // goes to the bridge runtime.
    auto on = [&] {
      return asio::any_io_executor(here && here->is_worker_thread() ? here->executor() : rt::bridge_runtime().executor());
    };
    // Checked first, so a recorded loop wins even on a worker thread, and the lock is not needed
    // to find it.
    if (auto rec = thread_loop_record(); rec && rec->loop) return asio::any_io_executor(LoopExecutor(on(), std::move(rec)));
    if (here && here->is_worker_thread()) return std::nullopt;
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return std::nullopt;
    PyObject* get = running_loop_getter();
    Ref loop = get ? Ref::steal(PyObject_CallNoArgs(get)) : Ref();
    if (!loop || loop.get() == Py_None) {
      // Covers both a failed lookup and None; a leftover error would otherwise surface in
      // unrelated Python code.
      PyErr_Clear();
      return std::nullopt;
    }
    // A snapshot: context variables the caller sets later do not show in it.
    Ref ctx = Ref::steal(PyContext_CopyCurrent());
    if (!ctx) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto rec = std::make_shared<const LoopRecord>(LoopRecord{PyHandle::from(std::move(loop)), PyHandle::from(std::move(ctx))});
    return asio::any_io_executor(LoopExecutor(on(), std::move(rec)));
  }

 private:
  // Static, with the target passed by value, so the coroutine frame owns a share of it and does
  // not depend on the tracer staying alive.
  static asio::awaitable<Result<void>> run_on_event(std::shared_ptr<GuestTarget> target, observe::Event event) {
    co_return co_await settle(call_on_event(*target, std::move(event)));
  }
  static asio::awaitable<Result<void>> run_flush(std::shared_ptr<GuestTarget> target) {
    co_return co_await settle(call_flush(*target));
  }

  std::shared_ptr<GuestTarget> target_;
};

}  // namespace

observe::TracerHandle make_guest_tracer(GuestObject target) { return std::make_shared<const GuestTracer>(std::move(target)); }

}  // namespace nuvro::py
