#pragma once
// A C++ exception that escapes engine or binding code is a panic: it never crosses into CPython.
// Every entry point called by the interpreter runs its body through `guard`, which turns the
// exception into the panic exception (a BaseException subclass carrying the text).
#include <exception>
#include <string>
#include <type_traits>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// The panic exception type, created on first use.
PyObject* panic_exception_type();

// Sets the panic exception with `text` as the current Python error.
void raise_panic(const std::string& text);

// Thrown by binding code that must abort the current call with a fixed panic text.
struct Panic : std::exception {
  explicit Panic(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

namespace detail {
void raise_current_as_panic() noexcept;
// CPython ends a thread that wants the lock back once the interpreter finalizes (pthread_exit),
// and the unwinding reaches the entry point without the lock: nothing of Python may be touched,
// and the unwinding may not be swallowed (the C library aborts the process then). The thread
// sleeps in the handler instead until the process, which is exiting, ends it.
// Not declared noreturn: the sanitizer's bookkeeping before such a call fails on this thread.
void park_ended_thread() noexcept;
template <class R>
constexpr R error_value() {
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else return R(-1);
}
}  // namespace detail

// Runs `f` and converts an escaping C++ exception into the panic exception, returning the
// entry point's error value (nullptr for object results, -1 for integer results).
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (...) {
    // The forced unwinding is no C++ exception, so it gives no exception_ptr.
    if (!std::current_exception()) detail::park_ended_thread();
    detail::raise_current_as_panic();
    if constexpr (!std::is_void_v<R>) return detail::error_value<R>();
  }
}

}  // namespace nuvro::py
