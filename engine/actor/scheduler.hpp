#pragma once
// Timers of the actor system: run a task once after a delay, or make a call at a fixed
// rate. Each schedule is its own detached task on the runtime of the calling thread.
#include "engine/rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace nuvro::actor {
namespace asio = boost::asio;

// Shared between the caller and the scheduled task; the task reads it at each due time.
class Cancellable {
 public:
  Cancellable() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool is_cancelled() const { return flag_->load(); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // After `delay`, runs `task` unless cancelled by then (a cancelled task is dropped unrun).
  virtual Cancellable schedule_once(rt::Duration delay, asio::awaitable<void> task) = 0;
  // After `initial`, makes the call at once and then every `period`, by deadline: a call
  // that overruns is followed by the missed ones back to back. Ends at the first due time
  // that finds the flag set. A zero period is refused here (rt::Panic "`period` must be
  // non-zero.") rather than inside the task, where nobody would hear of it.
  virtual Cancellable schedule_repeatedly(rt::Duration initial, rt::Duration period,
                                          std::function<void()> call) = 0;
};

// The scheduler on the asynchronous runtime. Both calls need a current runtime (they
// throw rt::Panic on any other thread).
class RuntimeTimerScheduler final : public TimerScheduler {
 public:
  Cancellable schedule_once(rt::Duration delay, asio::awaitable<void> task) override;
  Cancellable schedule_repeatedly(rt::Duration initial, rt::Duration period,
                                  std::function<void()> call) override;
};

std::shared_ptr<TimerScheduler> make_timer_scheduler();

}  // namespace nuvro::actor
