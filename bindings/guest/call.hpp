#pragma once
// How adapters call a registered Python object (a guest) for one engine operation.
//
//   GuestTarget target(require_guest_factory("embedder", key));   // one per adapter
//   ...
//   PyHandle returned;
//   {
//     GilGuard gil;
//     Ref inst = guest_method(target, "embed", Lacking::factory_else_type_error);
//     Ref text = ...;                                    // argument objects
//     Ref r = inst ? Ref::steal(PyObject_CallMethod(inst.get(), "embed", "O", text.get())) : Ref();
//     if (!r) return fail(my_error(fetch_py_error().text));
//     returned = PyHandle::from(std::move(r));
//   }                                                    // lock released before awaiting
//   auto json = co_await call_guest(std::move(returned)); // awaits a coroutine, converts to JSON
//
// Which object answers a method: the target itself when it has an attribute of that name, else
// the instance made by calling the target with no arguments; a target that is not callable either
// fails as its adapter says (Lacking). The instance is made once per adapter (GuestTarget), on
// first need, and kept, so a stateful object keeps what it was given; a factory that raises is
// tried again by the next operation.
#include <condition_variable>
#include <expected>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/registry.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/core/records.hpp"
#include "engine/prompt/strategy_context.hpp"

namespace nuvro::py {

// The registered object as one adapter holds it, with the instance its factory made.
class GuestTarget {
 public:
  explicit GuestTarget(GuestObject target) : target_(std::move(target)) {}
  GuestTarget(const GuestTarget&) = delete;
  GuestTarget& operator=(const GuestTarget&) = delete;

  const GuestObject& object() const { return target_; }
  PyObject* get() const { return target_ ? target_->get() : nullptr; }
  // The target (when this holder's share is its only one) and the kept instance (lock held).
  int traverse(visitproc visit, void* arg) const {
    if (int r = visit_ref(target_, visit, arg)) return r;
    return visit_ref(instance_, visit, arg);
  }

  // The result of calling the target with no arguments: made on first use, then kept (a new
  // reference, or nullptr with the factory's error set, in which case the next call tries
  // again). Lock held. Concurrent first uses wait for the one call in progress.
  Ref made_instance();

 private:
  GuestObject target_;
  std::mutex m_;
  std::condition_variable cv_;
  PyHandle instance_;
  bool making_ = false;
  std::thread::id maker_;
};

// What a guest operation calls: the registered object, shared by the adapter and every operation
// in flight.
using SharedGuestTarget = std::shared_ptr<GuestTarget>;

// An adapter's traverse_py: the target is shown to the collector only while the adapter's share
// is its only one (no operation in flight holds it).
inline int traverse_target(const SharedGuestTarget& t, visitproc visit, void* arg) {
  return t.use_count() == 1 ? t->traverse(visit, arg) : 0;
}

// What answers a method the target does not have itself; each adapter names its own rule.
enum class Lacking {
  // A callable target is a factory and its instance answers; any other target fails with the
  // TypeError "guest target is not callable and has no `<method>` method".
  factory_else_type_error,
  // A callable target is a factory and its instance answers; any other target answers itself,
  // so the lookup of the method raises Python's AttributeError.
  factory_else_target,
  // The target answers itself, callable or not (it is never called as a factory), so the lookup
  // of the method raises Python's AttributeError.
  target,
};

// The object that answers `method`: the target when it has the attribute (an AttributeError
// means it has not; any other error is returned), else as `lacking` says. New reference or
// nullptr with the error set. Lock held.
Ref guest_method(GuestTarget& target, const char* method, Lacking lacking);
// As guest_method, with the name as a str; when the target itself has the attribute, `attr`
// receives it, so the caller need not look it up again.
Ref guest_method(GuestTarget& target, PyObject* name, Lacking lacking, Ref* attr);

// Calls `method` on the object answering it with the positional arguments `build_args()` makes
// (a new tuple, or nullptr with the error set). The result, or nullptr with the error set. Lock
// held.
template <class BuildArgs>
Ref call_guest_method(GuestTarget& target, const char* method, Lacking lacking, BuildArgs&& build_args) {
  Ref name = interned_name(method);
  if (!name) return {};
  Ref fn;
  Ref instance = guest_method(target, name.get(), lacking, &fn);
  Ref args = instance ? Ref::steal(build_args()) : Ref();
  if (args && !fn) fn = Ref::steal(PyObject_GetAttr(instance.get(), name.get()));
  return args && fn ? Ref::steal(PyObject_CallObject(fn.get(), args.get())) : Ref();
}

// Awaits `returned` when it is a coroutine (only `inspect.iscoroutine` objects; a future or any
// other awaitable is a plain value) and turns the value into JSON. A coroutine that raised gives
// RuntimeError("<Type>: <text>"), shown "RuntimeError: <Type>: <text>"; every other Python error
// (the inspection, the hand-over to the loop, the JSON conversion) comes as it is. Call without
// the lock.
boost::asio::awaitable<std::expected<Json, PyError>> call_guest(PyHandle returned);
// The steps of call_guest under the lock, for a caller that holds it: nullopt when `returned` is
// a coroutine (then awaited by call_guest_coroutine, without the lock), else its JSON or the
// error; `returned` is released.
std::optional<std::expected<Json, PyError>> guest_json_now(PyHandle& returned);
boost::asio::awaitable<std::expected<Json, PyError>> call_guest_coroutine(PyHandle coro);

// The coroutine-aware call of the engine's Python adapters: the coroutine's value, or the
// returned object itself when it is no coroutine. Failures are CoreError::internal with
// "inspect coroutine: " (inspection or hand-over) or "await: " (the coroutine raised or was
// cancelled) and the Python error's display. Call without the lock.
boost::asio::awaitable<Result<PyHandle>> await_if_coroutine(PyHandle returned);
// The same for an object known to be a coroutine (inspected already, under the lock).
boost::asio::awaitable<Result<PyHandle>> await_known_coroutine(PyHandle coro);

// ---- dictionaries handed to guests (lock held; nullptr with a Python error set) ----------

// {"agent_id", ["team_id"], ["org_id"], "turn": {"user", "history": [{"role", "content"}...]}}
PyObject* strategy_context_to_py(const prompt::StrategyContext& ctx);
// {"remaining", "reserved"}
PyObject* budget_to_py(std::uint32_t remaining, std::uint32_t reserved);
// {"scope", "id"}
PyObject* namespace_to_py(const core::MemoryNamespace& ns);
// {"id", "kind", "namespace", "payload", "timestamp_ms", "tags"}, keys in that order.
PyObject* memory_item_to_py(const core::MemoryItem& item);
// A namespace read back from a guest's JSON; failures are ValueError texts:
// "memory namespace must be an object", "namespace missing scope", "namespace missing id",
// "unknown namespace scope \"x\"". Needs no lock.
std::expected<core::MemoryNamespace, std::string> namespace_from_json(const Json& value);
// As namespace_from_json, raising the ValueError (lock held).
std::optional<core::MemoryNamespace> namespace_from_json_py(const Json& value);

}  // namespace nuvro::py
