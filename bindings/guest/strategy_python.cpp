#include "bindings/guest/strategy_python.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/classes/strategy.hpp"
#include "engine/prompt/result_json.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using prompt::Awaitable;

CoreError failure(const char* prefix, const std::string& text) { return CoreError::internal(prefix + text); }

// The display of the Python error that is set, with the adapter's prefix.
CoreError python_failure(const char* prefix) { return failure(prefix, fetch_py_error().text); }

// Takes the lock for one Python step; when the interpreter is going away the step cannot run.
std::optional<CoreError> closing(const GilGuard& gil, const char* prefix) {
  if (gil.ok()) return std::nullopt;
  return failure(prefix, "the Python interpreter is shutting down");
}

// The bound method that answers `name` for this call. The target itself answers when it has the
// attribute; otherwise a callable target is a factory, called here, once per call; otherwise the
// AttributeError of the target stands. New reference, or nullptr with the error set. Lock held.
Ref resolve_method(PyObject* target, const char* name) {
  Ref m = Ref::steal(PyObject_GetAttrString(target, name));
  if (m || !PyErr_ExceptionMatches(PyExc_AttributeError) || !PyCallable_Check(target)) return m;
  PyErr_Clear();
  Ref instance = Ref::steal(PyObject_CallNoArgs(target));
  if (!instance) return {};
  return Ref::steal(PyObject_GetAttrString(instance.get(), name));
}

// Calls `name` on the instance resolved from `target` with `args` (a tuple; nullptr when
// building it failed, the error being set). The returned object, or nullptr with the error set.
Ref call_resolved(PyObject* target, const char* name, Ref args) {
  if (!args) return {};
  Ref method = resolve_method(target, name);
  if (!method) return {};
  return Ref::steal(PyObject_CallObject(method.get(), args.get()));
}

// (context dict, {"remaining": n}); nullptr with the error set.
Ref context_and_budget(const prompt::StrategyContext& ctx, std::uint32_t remaining) {
  Ref c = Ref::steal(strategy_context_to_py(ctx));
  if (!c) return {};
  Ref b = Ref::steal(Py_BuildValue("{s:k}", "remaining", (unsigned long)remaining));
  if (!b) return {};
  return Ref::steal(PyTuple_Pack(2, c.get(), b.get()));
}

// The Python steps of one call under the lock, once: the call and the coroutine check. The
// returned object, the error, or (nullopt) a coroutine left in `coro` to be awaited without it.
template <class BuildArgs>
std::optional<Result<PyHandle>> call_locked(SharedPy target, const char* method, const char* prefix,
                                            BuildArgs& build, PyHandle& coro) {
  GilGuard gil(std::nothrow);
  if (auto err = closing(gil, prefix)) return fail(std::move(*err));
  Ref r = call_resolved(target->get(), method, build());
  if (!r) return fail(python_failure(prefix));
  int c = is_coroutine(r.get());
  if (c < 0) return fail(CoreError::internal("inspect coroutine: " + fetch_py_error().text));
  if (c == 1) {
    coro = PyHandle::from(std::move(r));
    return std::nullopt;
  }
  return PyHandle::from(std::move(r));
}

// One asynchronous call: the Python steps under the lock, the await without it. The returned
// object (after awaiting a coroutine), or the error.
template <class BuildArgs>
Awaitable<PyHandle> call_and_await(SharedPy target, const char* method, const char* prefix, BuildArgs build) {
  PyHandle coro;
  std::optional<Result<PyHandle>> now = call_locked(std::move(target), method, prefix, build, coro);
  if (now) co_return std::move(*now);
  co_return co_await await_known_coroutine(std::move(coro));
}

// Reads the awaited result under the lock with `read` (nullopt with a Python error set means
// failure); the result object is released under the lock as well.
template <class T, class Read>
Result<T> read_locked(PyHandle value, const char* prefix, Read& read) {
  GilGuard gil(std::nothrow);
  if (auto err = closing(gil, prefix)) return fail(std::move(*err));
  std::optional<T> out = read(value.get());
  value.reset();
  if (!out) return fail(python_failure(prefix));
  return std::move(*out);
}

// call_and_await, then the result read by `read` (as read_locked, with `read_prefix`). A result
// that is no coroutine is read under the same hold of the lock as the call.
template <class T, class BuildArgs, class Read>
Awaitable<T> call_and_read(SharedPy target, const char* method, const char* prefix, BuildArgs build,
                           const char* read_prefix, Read read) {
  PyHandle coro;
  {
    GilGuard gil(std::nothrow);  // held across the call and the read (re-entered inside)
    std::optional<Result<PyHandle>> now = call_locked(std::move(target), method, prefix, build, coro);
    if (now) {
      if (!*now) co_return fail(std::move(now->error()));
      co_return read_locked<T>(std::move(**now), read_prefix, read);
    }
  }
  Result<PyHandle> awaited = co_await await_known_coroutine(std::move(coro));
  if (!awaited) co_return fail(std::move(awaited.error()));
  co_return read_locked<T>(std::move(*awaited), read_prefix, read);
}

class PyToolStrategy final : public prompt::ToolStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyToolStrategy(SharedPy target) : target_(std::move(target)) {}

  Awaitable<std::vector<prompt::ToolRef>> select(const prompt::StrategyContext& ctx,
                                                 core::TokenBudget& budget) const override {
    SharedPy target = target_;
    prompt::StrategyContext c = ctx;
    const std::uint32_t remaining = budget.remaining;
    co_return co_await call_and_read<std::vector<prompt::ToolRef>>(
        std::move(target), "select", "tool strategy select: ", [&] { return context_and_budget(c, remaining); },
        "tool strategy refs: ", [](PyObject* o) -> std::optional<std::vector<prompt::ToolRef>> {
          Ref it = Ref::steal(PyObject_GetIter(o));
          if (!it) return std::nullopt;
          std::vector<prompt::ToolRef> refs;
          while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
            prompt::ToolRef ref;
            if (!extract_clone<ToolRefClass>(item.get(), ref)) return std::nullopt;
            refs.push_back(std::move(ref));
          }
          if (PyErr_Occurred()) return std::nullopt;
          return refs;
        });
  }

 private:
  SharedPy target_;
};

// The JSON form of a result; the bridge's own error when it cannot be had.
std::optional<Json> as_json(PyObject* o) { return py_to_json(o); }

// A turn operation answered through the JSON bridge: `method(context, {"remaining": n})`, awaited,
// its JSON form read by `read`.
template <class T>
Awaitable<T> json_turn(SharedPy target, prompt::StrategyContext c, std::uint32_t remaining, const char* method,
                       const char* call_prefix, const char* result_prefix, T (*read)(const Json&)) {
  Result<Json> j = co_await call_and_read<Json>(
      std::move(target), method, call_prefix, [&] { return context_and_budget(c, remaining); }, result_prefix,
      &as_json);
  if (!j) co_return fail(std::move(j.error()));
  co_return read(*j);
}

class PySkillStrategy final : public prompt::SkillStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PySkillStrategy(SharedPy target) : target_(std::move(target)) {}

  Awaitable<std::vector<prompt::SkillRef>> applicable(const prompt::StrategyContext& ctx,
                                                      core::TokenBudget& budget) const override {
    SharedPy target = target_;
    prompt::StrategyContext c = ctx;
    const std::uint32_t remaining = budget.remaining;
    co_return co_await json_turn(std::move(target), std::move(c), remaining, "applicable",
                                 "skill strategy applicable: ", "skill strategy result: ",
                                 &prompt::read_skill_refs_lenient);
  }

 private:
  SharedPy target_;
};

class PyMemoryStrategy final : public prompt::MemoryStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyMemoryStrategy(SharedPy target) : target_(std::move(target)) {}

  Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                     core::TokenBudget& budget) const override {
    SharedPy target = target_;
    prompt::StrategyContext c = ctx;
    const std::uint32_t remaining = budget.remaining;
    co_return co_await json_turn(std::move(target), std::move(c), remaining, "retrieve",
                                 "memory strategy retrieve: ", "memory strategy result: ",
                                 &prompt::read_memory_chunks_lenient);
  }

  Awaitable<void> store(core::MemoryItem item) const override {
    SharedPy target = target_;
    core::MemoryItem mine = std::move(item);
    Result<PyHandle> r = co_await call_and_await(std::move(target), "store", "memory strategy store: ", [&] {
      Ref d = Ref::steal(memory_item_to_py(mine));
      return d ? Ref::steal(PyTuple_Pack(1, d.get())) : Ref();
    });
    if (!r) co_return fail(std::move(r.error()));
    // The value is released unread; dropping it off the lock queues the release.
    r->reset();
    co_return Result<void>{};
  }

 private:
  SharedPy target_;
};

class PyPolicyStrategy final : public prompt::PolicyStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyPolicyStrategy(SharedPy target) : target_(std::move(target)) {}

  Result<prompt::PolicyVerdict> evaluate(const prompt::Policy& policy,
                                         std::optional<std::string_view> subject) const override {
    static constexpr const char* kPrefix = "policy strategy: ";
    std::optional<std::string> subj;
    if (subject) subj.emplace(*subject);
    GilGuard gil(std::nothrow);
    if (auto err = closing(gil, kPrefix)) return fail(std::move(*err));
    Ref p = Ref::steal(PolicyClass::wrap(policy));
    Ref s = !p ? Ref() : subj ? Ref::steal(PyUnicode_DecodeUTF8(subj->data(), Py_ssize_t(subj->size()), "replace"))
                              : Ref::borrow(Py_None);
    Ref args = s ? Ref::steal(PyTuple_Pack(2, p.get(), s.get())) : Ref();
    Ref r = call_resolved(target_->get(), "evaluate", std::move(args));
    if (!r) return fail(python_failure(kPrefix));
    // Never awaited: a coroutine is refused like any object that is not a PolicyDecision.
    prompt::PolicyDecision d;
    if (!extract_clone<PolicyDecisionClass>(r.get(), d)) return fail(python_failure(kPrefix));
    return prompt::PolicyVerdict::from_decision(d);
  }

 private:
  SharedPy target_;
};

class PyRoutingStrategy final : public prompt::RoutingStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyRoutingStrategy(SharedPy target) : target_(std::move(target)) {}

  Awaitable<prompt::RoutingTarget> route(const prompt::StrategyContext& ctx) const override {
    SharedPy target = target_;
    prompt::StrategyContext c = ctx;
    co_return co_await call_and_read<prompt::RoutingTarget>(
        std::move(target), "route", "routing strategy: ",
        [&] {
          Ref d = Ref::steal(strategy_context_to_py(c));
          return d ? Ref::steal(PyTuple_Pack(1, d.get())) : Ref();
        },
        "routing strategy result: ", [](PyObject* o) -> std::optional<prompt::RoutingTarget> {
          prompt::RoutingTarget t;
          if (!extract_clone<RoutingTargetClass>(o, t)) return std::nullopt;
          return t;
        });
  }

 private:
  SharedPy target_;
};

}  // namespace

prompt::ToolStrategyHandle make_py_tool_strategy(SharedPy target) {
  return std::make_shared<PyToolStrategy>(std::move(target));
}
prompt::SkillStrategyHandle make_py_skill_strategy(SharedPy target) {
  return std::make_shared<PySkillStrategy>(std::move(target));
}
prompt::MemoryStrategyHandle make_py_memory_strategy(SharedPy target) {
  return std::make_shared<PyMemoryStrategy>(std::move(target));
}
prompt::PolicyStrategyHandle make_py_policy_strategy(SharedPy target) {
  return std::make_shared<PyPolicyStrategy>(std::move(target));
}
prompt::RoutingStrategyHandle make_py_routing_strategy(SharedPy target) {
  return std::make_shared<PyRoutingStrategy>(std::move(target));
}

}  // namespace nuvro::py
