#pragma once
// Awaitables that poll an engine source on the loop's thread and, while it has nothing, wait on
// a future of the loop that the source's waker completes from whatever thread it runs on: no
// task, coroutine frame or thread hand-over of their own per wait.
//
//   struct Source : PollSource { ... };
//   return poll_awaitable(loop, std::make_unique<Source>(...));
//
// Each step polls first; a waker firing without an outcome (spurious) only means "look again".
// Awaiting again gives the same outcome. cancel() before the outcome, or an exception thrown in
// (the awaiting task cancelled), drops the source (what it holds is released) and the waker's
// future, and later awaits raise a fresh CancelledError: no exception is kept, so none holds the
// frames that awaited. A dropped await drops the source too, so nothing the source has not
// handed out is taken.
#include <functional>
#include <memory>
#include <optional>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

class PollSource {
 public:
  virtual ~PollSource() = default;
  // Lock held. The outcome (a new reference, or nullptr with the error set), or nullopt when
  // there is none yet.
  virtual std::optional<PyObject*> poll() = 0;
  enum class Arm { Armed, Ready, Unsupported };
  // Lock held. Registers `wake` (called at most once, from any thread, lock not held) for when
  // poll may have an outcome; Ready when it may have one now (nothing registered); Unsupported
  // when this source cannot be waited on so (the await fails with SystemError).
  virtual Arm arm(std::function<void()> wake) = 0;
};

// New reference: the awaitable over `source` (its first step polls); the caller has usually
// polled once already and answers an outcome found then with a ready awaitable. nullptr with
// the error set on failure. Lock held.
PyObject* poll_awaitable(PyObject* loop, std::unique_ptr<PollSource> source);

}  // namespace nuvro::py
