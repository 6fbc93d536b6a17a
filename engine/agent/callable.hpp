#pragma once
// The engine's uniform unit of work and the decorators that wrap it.
//
// A `Callable` takes one JSON value and a `CallContext` and yields one JSON value or a
// `CoreError`. `call` returns a lazy awaitable: nothing runs until it is awaited, and it may be
// awaited on any worker thread. The awaitable uses `this`, so the caller keeps the callable
// alive until it completes; `call_shared` does that by holding the handle in the operation.
// Callables are immutable: one handle may be called any number of times, also concurrently.
// Dropping (cancelling) an unfinished operation ends it at its next suspension point.
//
// `call_now` runs as much of the call as it can on the calling thread, without waiting: what can
// finish at once (identity, pass-through, assign, branch, fallbacks, retries that succeed and
// pipelines of these) gives its result; the first stage that must wait (a timer, a fan-out, an
// engine function, guest code where the caller forbids it) gives an operation that finishes the
// call from there, lazy like `call`, with the same results and errors `call` would give.
//
// The decorators read and change no budget; their own failures are `CoreError::internal`.
#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/core/call_context.hpp"

namespace nuvro::agent {

using core::CallContext;
using CallResult = Result<Json>;
using CallOp = boost::asio::awaitable<CallResult>;

// What `call_now` may do on the calling thread.
struct NowOptions {
  // Guest (Python) stages may run here; false leaves them to the operation.
  bool guest_code = true;
  // With guest_code false: a guest stage that only makes a coroutine when called (an async
  // function, which runs none of its code then) may still start here.
  bool guest_coroutines = false;
};

// The call finished (a result), or the rest of it still to run (an operation).
using CallNow = std::variant<CallResult, CallOp>;

class Callable {
 public:
  virtual ~Callable() = default;
  // Both arguments belong to the call from here on.
  virtual CallOp call(Json input, CallContext ctx) const = 0;
  // As `call`, run on this thread as far as it goes without waiting. The default runs nothing
  // here. Whatever operation it gives uses `this` as `call`'s does.
  virtual CallNow call_now(Json input, CallContext ctx, NowOptions) const {
    return call(std::move(input), std::move(ctx));
  }
  // Fixed when the callable is built.
  virtual std::string_view label() const = 0;
};

// The shared handle every composition and every Python object holds.
using CallableRef = std::shared_ptr<Callable>;

// `c->call(...)` with the handle kept alive by the operation itself: for operations that may
// outlive their caller's hold on the callable (spawned tasks, Python awaitables).
CallOp call_shared(CallableRef c, Json input, CallContext ctx);

// `c->call_now(...)`; an operation it gives holds the handle as call_shared's does.
CallNow call_now_shared(const CallableRef& c, Json input, CallContext ctx, NowOptions options);
// `now`, with `c` kept alive for as long as the rest of the call runs when it is an operation.
CallNow keep_while_running(const CallableRef& c, CallNow now);

// The operation that yields `r`.
CallOp ready(CallResult r);
// The result of `now`, awaiting it when it is an operation.
CallOp finish(CallNow now);

// A span of time: whole seconds and the nanoseconds below them. Wide enough for any whole
// number of milliseconds given from Python (unlike the clock's own durations).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1000000000

  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000u};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u)};
  }
  static constexpr Duration max() { return {UINT64_MAX, 999999999u}; }
  // Whole milliseconds, truncated.
  constexpr unsigned __int128 as_millis() const {
    return static_cast<unsigned __int128>(secs) * 1000u + nanos / 1000000u;
  }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // "1.5s", "250ms", "1µs", "0ns".
  std::string debug() const;

  constexpr auto operator<=>(const Duration&) const = default;
};

// ---- FnCallable ----------------------------------------------------------------------

using CallFn = std::function<CallOp(Json, CallContext)>;

// An engine function as a callable; the function runs when the operation is first awaited
// and its result is yielded unchanged.
CallableRef make_fn_callable(std::string label, CallFn fn);

// Yields its input unchanged, labelled "identity" / "passthrough".
CallableRef identity_callable();
CallableRef passthrough_callable();

// ---- decorators ------------------------------------------------------------------------

struct CallableRetryPolicy {
  Duration initial_backoff = Duration::from_millis(50);  // wait after the first failure
  Duration max_backoff = Duration::from_millis(5000);    // cap on every later wait
  std::uint32_t max_attempts = 3;                        // calls of the inner callable at most
  float multiplier = 2.0f;                               // growth of the wait
};

// The wait that follows `current`: whole milliseconds of `current` as f32, times `multiplier`
// in f32, truncated back to milliseconds (negative or NaN gives 0, overflow the largest count),
// then capped at `max_backoff`.
Duration next_backoff(Duration current, const CallableRetryPolicy& policy);

struct RunConfig {
  std::vector<std::string> tags;
  std::optional<std::string> run_name;
  Json metadata = Json::object();  // kept with the decorator; never enters a call
};

// Calls the inner callable up to `max_attempts` times, waiting initial_backoff, then
// next_backoff(...) between failures; yields the first success or the last error
// ("retry exhausted with no error" when max_attempts is 0). An error that interrupts
// (ErrorCause::interrupts) is yielded at once, as fallbacks do. Label "retry(" + inner + ")".
CallableRef with_retry(CallableRef inner, CallableRetryPolicy policy);

// Fails with "timed out after " + duration.debug() when the inner operation is still pending
// at the deadline (clock started when the operation is first awaited). An inner result that is
// ready by the time the deadline is handled wins; a deadline beyond the clock's range never
// passes. Label "timeout(" + inner + ")".
CallableRef with_timeout(CallableRef inner, Duration limit);

// The primary, then each alternate in order, until one succeeds; yields the last alternate's
// error, or "fallbacks exhausted" without alternates. Label "fallback(" + primary + ")".
CallableRef with_fallbacks(CallableRef primary, std::vector<CallableRef> alternates);

// Appends "run:" + run name and "tag:" + each tag to the trace, then calls the inner callable.
// Label: the run name when set, else "config(" + inner + ")".
CallableRef with_config(CallableRef inner, RunConfig config);

// A synchronous test over the borrowed input, callable from any thread. A failing predicate
// fails the call with its error, and neither branch is called.
using Predicate = std::function<Result<bool>(const Json&)>;
using PredicateRef = std::shared_ptr<const Predicate>;

// Evaluates the predicate once per call and calls `if_true` or `if_false` with the input.
CallableRef make_branch(std::string label, PredicateRef predicate, CallableRef if_true,
                        CallableRef if_false);

}  // namespace nuvro::agent
