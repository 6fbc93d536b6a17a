#pragma once
// Calls on an object made in the process this one was forked from, whose work ran on threads
// this process lacks (engine/rt/fork.hpp): answered at once instead of waiting for ever.
//
//   if (slot->opened_before_fork()) return answered_before_fork(kOpenedBeforeFork);
#include <string_view>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/ready.hpp"

namespace nuvro::py {

// New reference: the awaitable such a call gives, raising RuntimeError(`refusal`), or giving None
// for a close (nothing here to close). A running loop is needed, as for the call it stands for;
// nullptr with the error set. Lock held.
inline PyObject* answered_before_fork(std::string_view refusal, bool close = false) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  if (close) return ready_awaitable(Py_NewRef(Py_None));
  raise(PyExc_RuntimeError, refusal);
  return ready_awaitable(nullptr);
}

}  // namespace nuvro::py
