/*
 * Implements the basic callables and the decorators that retry, time out, fall back, tag or branch
 * around an inner callable, all reached through factory functions at the end. A call enters
 * through `call`, a lazy coroutine, or through `call_now`, which goes on while results are at hand
 * and otherwise packs its progress into a coroutine that finishes the job. Retry and fallback
 * route both entries into one shared tail, so the rules for stopping hold either way. Ordinary
 * failures travel as `CallResult` errors, while cancellation travels as an exception past the
 * loops that inspect results. Per-call state lives in parameters and coroutine frames, and the
 * members are only read once built.
 */
#include "engine/agent/callable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/agent/detail/clock.hpp"
#include "engine/base/parts.hpp"
#include "engine/base/text.hpp"

namespace nuvro::agent {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Duration::debug() const { return duration_debug(secs, nanos); }

// `c` is taken by value so that the coroutine frame owns a reference. With a reference parameter,
// the lazy operation could start after the caller's handle was gone.
CallOp call_shared(CallableRef c, Json input, CallContext ctx) {
  co_return co_await c->call(std::move(input), std::move(ctx));
}

namespace {
// The unnamed handle is still a parameter of the coroutine, so it lives in the frame until the
// operation ends or is dropped. That is its whole purpose.
CallOp holding(CallableRef, CallOp op) { co_return co_await std::move(op); }
}  // namespace

CallNow keep_while_running(const CallableRef& c, CallNow now) {
  // Only an unfinished operation still uses the callable; a finished result owns its data and goes
  // back without the extra coroutine.
  if (auto* op = std::get_if<CallOp>(&now)) return holding(c, std::move(*op));
  return now;
}

CallNow call_now_shared(const CallableRef& c, Json input, CallContext ctx, NowOptions options) {
  return keep_while_running(c, c->call_now(std::move(input), std::move(ctx), options));
}

CallOp ready(CallResult r) { co_return r; }

// `now` is taken by value, so the operation inside the variant stays in this frame while it is
// awaited.
CallOp finish(CallNow now) {
  if (auto* r = std::get_if<CallResult>(&now)) co_return std::move(*r);
  co_return co_await std::move(std::get<CallOp>(now));
}

namespace detail {

// Adds `d` to `now`, or gives nullopt when the sum does not fit the clock's signed 64-bit
// nanosecond count. Each bound is tested before the arithmetic it protects, because signed
// overflow is undefined. For the span alone, 9223372036 s with 854775807 ns is exactly the largest
// count and passes; one nanosecond more gives nullopt.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, Duration d) {
  using Rep = Clock::duration::rep;
  using Nanos = std::chrono::nanoseconds;
  // The sums below count in nanoseconds. On a platform whose steady clock ticks differently they
  // would be wrong, so the build stops there instead.
  static_assert(std::is_same_v<Clock::duration, Nanos>);
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  if (d.secs > static_cast<std::uint64_t>(kMax / 1000000000)) return std::nullopt;
  Rep span = static_cast<Rep>(d.secs) * 1000000000;
  if (span > kMax - static_cast<Rep>(d.nanos)) return std::nullopt;
  span += d.nanos;
  Rep base = now.time_since_epoch().count();
  // Tested only for a positive base: with a negative one `kMax - base` would itself overflow, and
  // a base of zero or less plus a span of at most `kMax` always fits.
  if (base > 0 && span > kMax - base) return std::nullopt;
  return Clock::time_point(Nanos(base + span));
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A wait beyond the clock's range never ends (short of cancellation).
  timer.expires_at(deadline_after(Clock::now(), d).value_or(Clock::time_point::max()));
  // `use_awaitable` turns an error code into an exception, so a cancelled wait throws out of here
  // and a caller's loop ends without another attempt.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

namespace {

// ---- FnCallable ----------------------------------------------------------------------

class FnCallable final : public Callable {
 public:
  FnCallable(std::string label, CallFn fn) : label_(std::move(label)), fn_(std::move(fn)) {}
  CallOp call(Json input, CallContext ctx) const override {
    // A coroutine of its own, so a function that does work before returning its awaitable
    // still runs only when the operation is first awaited.
    co_return co_await fn_(std::move(input), std::move(ctx));
  }
  std::string_view label() const override { return label_; }

 private:
  std::string label_;
  CallFn fn_;
};

// Yields its input; the one callable of this file whose call does not wrap a function.
class EchoCallable final : public Callable {
 public:
  explicit EchoCallable(std::string_view label) : label_(label) {}
  CallOp call(Json input, CallContext) const override { co_return std::move(input); }
  // Nothing has to wait, so the input comes back as a finished result and no coroutine is created.
  CallNow call_now(Json input, CallContext, NowOptions) const override { return input; }
  std::string_view label() const override { return label_; }

 private:
  // A view that owns nothing: the text must outlive the object. The two instances made below pass
  // string literals, which last for the whole program.
  std::string_view label_;
};

// ---- retry -----------------------------------------------------------------------------

class RetryCallable final : public Callable, public base::Composite {
 public:
  RetryCallable(CallableRef inner, CallableRetryPolicy policy)
      : label_("retry(" + std::string(inner->label()) + ")"),
        policy_(policy),
        inner_(std::move(inner)) {}

  CallOp call(Json input, CallContext ctx) const override {
    if (policy_.max_attempts == 0) co_return exhausted();
    // The first attempt gets copies because later attempts need the originals. It is built in its
    // own statement: within one argument list, `input` could be moved from before it is copied.
    CallOp first = inner_->call(Json(input), CallContext(ctx));
    co_return co_await after_first(std::move(first), std::move(input), std::move(ctx));
  }

  // The first attempt runs here; a failure that leaves attempts waits, so goes on as an operation.
  CallNow call_now(Json input, CallContext ctx, NowOptions options) const override {
    if (policy_.max_attempts == 0) return exhausted();
    CallNow first = inner_->call_now(Json(input), CallContext(ctx), options);
    // Three outcomes are final here: a success, a failure when only one attempt is allowed, and an
    // interrupting error. A pending operation or a retryable failure goes to `after_first`, which
    // counts it as attempt one, so the inner callable is not called again for it.
    if (auto* r = std::get_if<CallResult>(&first); r && (*r || policy_.max_attempts == 1 || r->error().interrupts()))
      return std::move(*r);
    return after_first(std::move(first), std::move(input), std::move(ctx));
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override { return v(inner_); }

 private:
  static CallResult exhausted() {
    return std::unexpected(CoreError::internal("retry exhausted with no error"));
  }

  // The first attempt's outcome, then the waits and attempts left.
  CallOp after_first(CallNow first, Json input, CallContext ctx) const {
    CallResult r = co_await finish(std::move(first));
    std::uint32_t attempt = 1;
    // With the default policy and constant failure the sequence is call, wait 50 ms, call, wait
    // 100 ms, call, and the third error is returned with no wait after it. This first wait is used
    // as given; `max_backoff` limits only the waits computed by `next_backoff`.
    Duration wait = policy_.initial_backoff;
    // An interruption of the caller is passed on at once (ErrorCause::interrupts).
    while (!r && !r.error().interrupts() && attempt < policy_.max_attempts) {
      co_await detail::sleep_for(wait);
      wait = next_backoff(wait, policy_);
      r = co_await inner_->call(Json(input), CallContext(ctx));
      ++attempt;
    }
    co_return r;
  }

  // Declared before `inner_` on purpose: members initialise in declaration order, and the label is
  // read from the `inner` argument before that is moved into `inner_`.
  std::string label_;
  CallableRetryPolicy policy_;
  CallableRef inner_;
};

// ---- timeout -----------------------------------------------------------------------------

bool is_cancellation(const std::exception_ptr& e) {
  // An `exception_ptr` can be examined only by rethrowing it. It must not be null, so the caller
  // tests for that first. Exceptions of other types, and system errors with other codes, count as
  // real failures.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Leaves `call_now` at its default, so nothing of the inner call runs on the calling thread and
// the whole call becomes an operation.
class TimeoutCallable final : public Callable, public base::Composite {
 public:
  TimeoutCallable(CallableRef inner, Duration limit)
      : label_("timeout(" + std::string(inner->label()) + ")"),
        limit_(limit),
        inner_(std::move(inner)) {}

  CallOp call(Json input, CallContext ctx) const override {
    // Being in the coroutine body, this reads the clock when the operation is first awaited, so
    // time spent between creating and awaiting it does not count against the limit.
    auto deadline = detail::deadline_after(Clock::now(), limit_);
    // Without a representable deadline there is nothing to race, so the inner call is awaited
    // directly with no timer.
    if (!deadline) co_return co_await inner_->call(std::move(input), std::move(ctx));

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *deadline);
    // The inner operation starts first and runs inline up to its first suspension. When the
    // deadline fires, the group cancels the inner operation and waits for it to unwind; an
    // inner operation that finished anyway (ready at the same moment) keeps its result.
    auto [order, inner_exc, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, call_shared(inner_, std::move(input), std::move(ctx)),
                           asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;

    // Cancellation from outside also reaches the group and aborts the inner operation. Testing for
    // it before looking at the outcome keeps it from being reported as a timeout, and it takes
    // precedence even over a result that has arrived.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    // No exception means the inner operation completed, and its result is passed on whether it is
    // a value or an error.
    if (!inner_exc) co_return std::move(result);
    // An empty `timer_ec` means the timer really expired; if the inner operation finishes first,
    // the group cancels the timer and the code is set. Both conditions are needed: an inner
    // operation aborted for its own reasons before the deadline is rethrown below, not called a
    // timeout. A limit of 1500 ms reports "timed out after 1.5s".
    if (!timer_ec && is_cancellation(inner_exc))
      co_return std::unexpected(CoreError::internal("timed out after " + limit_.debug()));
    std::rethrow_exception(inner_exc);
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override { return v(inner_); }

 private:
  std::string label_;
  Duration limit_;
  CallableRef inner_;
};

// ---- fallbacks -----------------------------------------------------------------------------

class FallbackCallable final : public Callable, public base::Composite {
 public:
  FallbackCallable(CallableRef primary, std::vector<CallableRef> alternates)
      : alternates_(std::move(alternates)),
        label_("fallback(" + std::string(primary->label()) + ")"),
        primary_(std::move(primary)) {}

  CallOp call(Json input, CallContext ctx) const override {
    // Built from copies, in its own statement, so the originals can move into `from` for the
    // alternates.
    CallOp primary = primary_->call(Json(input), CallContext(ctx));
    co_return co_await from(0, std::move(primary), std::move(input), std::move(ctx), std::nullopt);
  }

  CallNow call_now(Json input, CallContext ctx, NowOptions options) const override {
    std::optional<CoreError> last;
    CallNow now = primary_->call_now(Json(input), CallContext(ctx), options);
    // `i` numbers the candidate whose outcome is in `now`: 0 is the primary and `i` is
    // `alternates_[i - 1]`. So `alternates_[i]` is the next one to try, and `i ==
    // alternates_.size()` means none is left. With two alternates the loop ends at the latest with
    // `i` at 2.
    for (std::size_t i = 0;; ++i) {
      // The first candidate that has to wait moves the rest of the call into `from`, together with
      // its number and the last alternate's error so far. Candidates that already failed are not
      // called again.
      if (auto* op = std::get_if<CallOp>(&now))
        return from(i, std::move(*op), std::move(input), std::move(ctx), std::move(last));
      CallResult& r = std::get<CallResult>(now);
      if (r || r.error().interrupts()) return std::move(r);
      // `r` refers into `now`, which the assignment below overwrites, so the error has to be moved
      // out before that.
      if (i > 0) last = std::move(r).error();
      if (i == alternates_.size()) return exhausted(std::move(last));
      now = alternates_[i]->call_now(Json(input), CallContext(ctx), options);
    }
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override {
    // A nonzero return from the visitor stops the walk and is passed up; the alternates are
    // visited only after a zero.
    if (int r = v(primary_)) return r;
    return v.each(alternates_);
  }

 private:
  // The primary's error is never reported: only an alternate's, or the fixed one.
  static CallResult exhausted(std::optional<CoreError> last) {
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(CoreError::internal("fallbacks exhausted"));
  }

  // Awaits `op`, the call of candidate `i` (0 the primary, i alternates_[i - 1]), then calls the
  // alternates after it.
  CallOp from(std::size_t i, CallOp op, Json input, CallContext ctx, std::optional<CoreError> last) const {
    CallResult r = co_await std::move(op);
    // An interruption of the caller is no failure to fall back from (ErrorCause::interrupts).
    if (r || r.error().interrupts()) co_return r;
    if (i > 0) last = std::move(r).error();
    // Starts at `i`, not `i + 1`, because candidate `i` sits at index `i - 1`. If the operation
    // awaited above was candidate 1, `alternates_[0]`, the loop goes on with `alternates_[1]`.
    for (std::size_t j = i; j < alternates_.size(); ++j) {
      CallResult a = co_await alternates_[j]->call(Json(input), CallContext(ctx));
      if (a || a.error().interrupts()) co_return a;
      last = std::move(a).error();
    }
    co_return exhausted(std::move(last));
  }

  std::vector<CallableRef> alternates_;
  // Must stay declared before `primary_`, since the label is read from the `primary` argument
  // before it is moved away.
  std::string label_;
  CallableRef primary_;
};

// ---- config --------------------------------------------------------------------------------

class ConfigCallable final : public Callable, public base::Composite {
 public:
  ConfigCallable(CallableRef inner, RunConfig config)
      : label_(config.run_name ? *config.run_name
                               : "config(" + std::string(inner->label()) + ")"),
        config_(std::move(config)),
        inner_(std::move(inner)) {}

  CallOp call(Json input, CallContext ctx) const override {
    trace(ctx);
    co_return co_await inner_->call(std::move(input), std::move(ctx));
  }
  CallNow call_now(Json input, CallContext ctx, NowOptions options) const override {
    trace(ctx);
    return inner_->call_now(std::move(input), std::move(ctx), options);
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override { return v(inner_); }

 private:
  // Changes the call's own context, which came in by value. With run name "a" and tags "x" and "y"
  // it appends "run:a", "tag:x", "tag:y" in that order. It has to run before the context is moved
  // to the inner callable; with nested configs the outer entries therefore come first.
  void trace(CallContext& ctx) const {
    if (config_.run_name) ctx.trace.push_back("run:" + *config_.run_name);
    for (const std::string& tag : config_.tags) ctx.trace.push_back("tag:" + tag);
  }

  // Initialised before `config_` and `inner_`, because it reads both constructor arguments before
  // they are moved.
  std::string label_;
  RunConfig config_;
  CallableRef inner_;
};

// ---- branch --------------------------------------------------------------------------------

class BranchCallable final : public Callable, public base::Composite {
 public:
  BranchCallable(std::string label, PredicateRef predicate, CallableRef if_true,
                 CallableRef if_false)
      : label_(std::move(label)),
        predicate_(std::move(predicate)),
        if_true_(std::move(if_true)),
        if_false_(std::move(if_false)) {}

  CallOp call(Json input, CallContext ctx) const override {
    // The predicate only borrows the input, so it must run before the input is moved into the
    // chosen branch.
    Result<bool> chosen = (*predicate_)(input);
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    const CallableRef& next = *chosen ? if_true_ : if_false_;
    co_return co_await next->call(std::move(input), std::move(ctx));
  }
  // The predicate may be guest code: evaluated here only where guest code may run.
  CallNow call_now(Json input, CallContext ctx, NowOptions options) const override {
    // Defers the predicate along with the branch: `call` is lazy, so the test runs when the
    // operation is awaited. `guest_coroutines` makes no difference to this choice.
    if (!options.guest_code) return call(std::move(input), std::move(ctx));
    Result<bool> chosen = (*predicate_)(input);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    const CallableRef& next = *chosen ? if_true_ : if_false_;
    return next->call_now(std::move(input), std::move(ctx), options);
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override {
    // Both branches are visited, whichever one a call would take, and the first nonzero return
    // ends the walk.
    if (int r = v(predicate_)) return r;
    if (int r = v(if_true_)) return r;
    return v(if_false_);
  }

 private:
  std::string label_;
  PredicateRef predicate_;
  CallableRef if_true_;
  CallableRef if_false_;
};

}  // namespace

CallableRef make_fn_callable(std::string label, CallFn fn) {
  return std::make_shared<FnCallable>(std::move(label), std::move(fn));
}

// One shared instance, created on first use; initialisation of a local static is thread-safe, and
// the object has no state that changes between calls.
CallableRef identity_callable() {
  static const CallableRef c = std::make_shared<EchoCallable>("identity");
  return c;
}

CallableRef passthrough_callable() {
  static const CallableRef c = std::make_shared<EchoCallable>("passthrough");
  return c;
}

// With the default policy 50 ms grows to 100, 200 and so on up to 3200, then 6400 is cut to 5000.
// Parts below a millisecond are dropped first, so 1.5 ms doubles to 2 ms, and a wait under 1 ms
// becomes zero and stays zero.
Duration next_backoff(Duration current, const CallableRetryPolicy& policy) {
  const float product = static_cast<float>(current.as_millis()) * policy.multiplier;
  std::uint64_t ms;
  // The range is settled before the cast, since converting a NaN or an out-of-range float to an
  // integer is undefined. NaN needs its own test because it compares false with everything and
  // would fall through to the cast.
  if (std::isnan(product) || product <= 0.0f)
    ms = 0;
  else if (product >= 18446744073709551616.0f)  // 2^64
    ms = UINT64_MAX;
  else
    ms = static_cast<std::uint64_t>(product);
  return std::min(Duration::from_millis(ms), policy.max_backoff);
}

// `inner` must not be null: the constructor reads its label at once. The same holds for the
// timeout and for the primary of the fallbacks.
CallableRef with_retry(CallableRef inner, CallableRetryPolicy policy) {
  return std::make_shared<RetryCallable>(std::move(inner), policy);
}

// A zero limit does not skip the inner call: it is started before the timer's wait, and if it
// finishes without suspending it keeps its result.
CallableRef with_timeout(CallableRef inner, Duration limit) {
  return std::make_shared<TimeoutCallable>(std::move(inner), limit);
}

CallableRef with_fallbacks(CallableRef primary, std::vector<CallableRef> alternates) {
  return std::make_shared<FallbackCallable>(std::move(primary), std::move(alternates));
}

CallableRef with_config(CallableRef inner, RunConfig config) {
  return std::make_shared<ConfigCallable>(std::move(inner), std::move(config));
}

// The label comes from the caller and the branches' own labels are not read, so unlike the
// wrappers above it does not show what is inside.
CallableRef make_branch(std::string label, PredicateRef predicate, CallableRef if_true,
                        CallableRef if_false) {
  return std::make_shared<BranchCallable>(std::move(label), std::move(predicate),
                                          std::move(if_true), std::move(if_false));
}

}  // namespace nuvro::agent
