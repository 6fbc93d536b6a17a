#pragma once
// The call sequence of the Python strategy adapters: call the method under the lock, release
// it, await a coroutine (await_if_coroutine), then read the value under the lock again.
// Failures are CoreError::internal with the adapter's prefix and the Python error's display;
// errors of await_if_coroutine pass unchanged.
//
//   Result<PyHandle> r = co_await call_and_await("task resolve: ", [&] {
//     return call_guest_method(*target, "resolve", [&] { return context_and_budget(ctx, remaining); });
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
inline CoreError python_failure(const char* prefix) { return CoreError::internal(prefix + fetch_py_error().text); }

// When the interpreter is going away the Python step cannot run.
inline std::optional<CoreError> interpreter_closing(const GilGuard& gil, const char* prefix) {
  if (gil.ok()) return std::nullopt;
  return CoreError::internal(std::string(prefix) + "the Python interpreter is shutting down");
}

// (context dict, {"remaining": n}); nullptr with the error set. Lock held.
Ref context_and_budget(const prompt::StrategyContext& ctx, std::uint32_t remaining);

// One asynchronous call: `call()` makes the Python call (its result, or nullptr with the error
// set; lock held); its value after awaiting a coroutine, or the error.
template <class Call>
prompt::Awaitable<PyHandle> call_and_await(const char* prefix, Call call) {
  PyHandle returned;
  std::optional<CoreError> err;
  {
    GilGuard gil(std::nothrow);
    err = interpreter_closing(gil, prefix);
    if (!err) {
      Ref r = call();
      if (r) returned = PyHandle::from(std::move(r));
      else err = python_failure(prefix);
    }
  }
  if (err) co_return fail(std::move(*err));
  co_return co_await await_if_coroutine(std::move(returned));
}

// Reads the awaited value under the lock with `read` (nullopt with a Python error set means
// failure); the value is released under the lock as well.
template <class T, class Read>
Result<T> read_locked(PyHandle value, const char* prefix, Read read) {
  GilGuard gil(std::nothrow);
  if (auto err = interpreter_closing(gil, prefix)) return fail(std::move(*err));
  std::optional<T> out = read(value.get());
  value.reset();
  if (!out) return fail(python_failure(prefix));
  return std::move(*out);
}

}  // namespace nuvro::py
