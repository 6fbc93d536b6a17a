#pragma once
// The call sequence of the Python strategy adapters: call the method and check for a coroutine
// under one hold of the lock, await a coroutine without it, then read the value under the lock
// (a plain value under the same hold as the call: call_and_read).
// Failures are CoreError::internal with the adapter's prefix and the Python error's display;
// errors of awaiting the coroutine pass unchanged.
//
//   Result<PyHandle> r = co_await call_and_await("task resolve: ", [&] {
//     return call_guest_method(*target, "resolve", Lacking::factory_else_target,
//                              [&] { return context_and_budget(ctx, remaining); });
//   });
//   if (!r) co_return fail(std::move(r.error()));
//   co_return read_locked<std::string>(std::move(*r), "task resolve result: ", read_text);
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/guest/call.hpp"
#include "engine/base/error.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::py {

// The display of the Python error that is set, with the adapter's prefix.
inline CoreError python_failure(const char* prefix) { return internal_error(prefix, fetch_py_error()); }

// When the interpreter is going away the Python step cannot run.
inline std::optional<CoreError> interpreter_closing(const GilGuard& gil, const char* prefix) {
  if (gil.ok()) return std::nullopt;
  return CoreError::internal(std::string(prefix) + "the Python interpreter is shutting down");
}

// (context dict, {"remaining": n}); nullptr with the error set. Lock held.
Ref context_and_budget(const prompt::StrategyContext& ctx, std::uint32_t remaining);

// The Python steps of one call under one hold of the lock: `call()` (its result, or nullptr with
// the error set) and the coroutine check. The returned object, the error, or (nullopt) a
// coroutine left in `coro` to be awaited without the lock.
template <class Call>
std::optional<Result<PyHandle>> call_locked(const char* prefix, Call& call, PyHandle& coro) {
  GilGuard gil(std::nothrow);
  if (auto err = interpreter_closing(gil, prefix)) return fail(std::move(*err));
  Ref r = call();
  if (!r) return fail(python_failure(prefix));
  int c = is_coroutine(r.get());
  if (c < 0) return fail(internal_error("inspect coroutine: ", fetch_py_error()));
  if (c == 1) {
    coro = PyHandle::from(std::move(r));
    return std::nullopt;
  }
  return PyHandle::from(std::move(r));
}

// One asynchronous call: its value after awaiting a coroutine, or the error.
template <class Call>
prompt::Awaitable<PyHandle> call_and_await(const char* prefix, Call call) {
  co_await leave_loop_thread();
  PyHandle coro;
  std::optional<Result<PyHandle>> now = call_locked(prefix, call, coro);
  if (now) co_return std::move(*now);
  co_return co_await await_known_coroutine(std::move(coro));
}

// Reads the awaited value under the lock with `read` (nullopt with a Python error set means
// failure); the value is released under the lock as well.
template <class T, class Read>
Result<T> read_locked(PyHandle value, const char* prefix, Read&& read) {
  GilGuard gil(std::nothrow);
  if (auto err = interpreter_closing(gil, prefix)) return fail(std::move(*err));
  std::optional<T> out = read(value.get());
  value.reset();
  if (!out) return fail(python_failure(prefix));
  return std::move(*out);
}

// call_and_await, then the value read by `read` (as read_locked, with `read_prefix`). A value
// that is no coroutine is read under the same hold of the lock as the call.
template <class T, class Call, class Read>
prompt::Awaitable<T> call_and_read(const char* prefix, Call call, const char* read_prefix, Read read) {
  co_await leave_loop_thread();
  PyHandle coro;
  {
    GilGuard gil(std::nothrow);  // held across the call and the read (re-entered inside)
    std::optional<Result<PyHandle>> now = call_locked(prefix, call, coro);
    if (now) {
      if (!*now) co_return fail(std::move(now->error()));
      co_return read_locked<T>(std::move(**now), read_prefix, read);
    }
  }
  Result<PyHandle> awaited = co_await await_known_coroutine(std::move(coro));
  if (!awaited) co_return fail(std::move(awaited.error()));
  co_return read_locked<T>(std::move(*awaited), read_prefix, read);
}

}  // namespace nuvro::py
