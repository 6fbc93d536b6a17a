/*
 * Runs delayed and repeated work as detached tasks on the caller's runtime. Each task shares one
 * atomic flag with the Cancellable handed back, and reads it after sleeping.
 */
#include "engine/actor/scheduler.hpp"

#include "engine/rt/panic.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::actor {
namespace {

rt::Runtime& current_runtime(const char* what) {
  rt::Runtime* r = rt::Runtime::current();
  if (!r) throw rt::Panic(fmt::format("{} must be called from a runtime thread", what));
  return *r;
}

asio::awaitable<void> run_once(rt::Duration delay, asio::awaitable<void> task,
                               std::shared_ptr<std::atomic<bool>> flag) {
  co_await rt::sleep(delay);
  // Cancelling does not cut the sleep short; the task frame lives until the delay is over.
  if (flag->load()) co_return;
  co_await std::move(task);
}

asio::awaitable<void> run_repeatedly(rt::Duration initial, rt::Duration period,
                                     std::function<void()> call,
                                     std::shared_ptr<std::atomic<bool>> flag) {
  co_await rt::sleep(initial);
  // Fixed rate: each due time is the previous one plus the period, whenever the call ended.
  auto due = rt::Clock::now();
  // With a period of 10 ms and a first call lasting 25 ms, the calls due at 10 and 20 run at once,
  // and the next waits for 30.
  for (;;) {
    co_await rt::sleep_until(due);
    if (flag->load()) co_return;
    call();
    due += period;
  }
}

}  // namespace

Cancellable RuntimeTimerScheduler::schedule_once(rt::Duration delay, asio::awaitable<void> task) {
  rt::Runtime& r = current_runtime("schedule_once");
  Cancellable c;
  // Detached, so dropping the returned Cancellable cancels nothing; only cancel() sets the flag.
  std::move(rt::spawn(r, run_once(delay, std::move(task), c.flag()))).detach();
  return c;
}

Cancellable RuntimeTimerScheduler::schedule_repeatedly(rt::Duration initial, rt::Duration period,
                                                       std::function<void()> call) {
  rt::Runtime& r = current_runtime("schedule_repeatedly");
  if (period <= rt::Duration::zero()) throw rt::Panic("`period` must be non-zero.");
  Cancellable c;
  std::move(rt::spawn(r, run_repeatedly(initial, period, std::move(call), c.flag()))).detach();
  return c;
}

std::shared_ptr<TimerScheduler> make_timer_scheduler() {
  return std::make_shared<RuntimeTimerScheduler>();
}

}  // namespace nuvro::actor
