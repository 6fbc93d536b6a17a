#include "engine/observe/bus.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/base/clock.hpp"

namespace nuvro::observe {

namespace {
// The delivering thread this thread works for (DeliveryHelper), or no thread.
thread_local std::thread::id t_acting_for{};
}  // namespace

DeliveryHelper::DeliveryHelper(std::thread::id deliverer)
    : saved_(std::exchange(t_acting_for, deliverer)), made_on_(std::this_thread::get_id()) {}

DeliveryHelper::~DeliveryHelper() {
  if (std::this_thread::get_id() == made_on_) t_acting_for = saved_;
}

struct EventBus::State {
  std::mutex m;
  struct Entry {
    Subscriber always;
    TransientSubscriber transient;  // set instead of `always`
    bool gone = false;
  };
  // A deque keeps each subscriber in place while one is being called and another is appended.
  std::deque<Entry> subscribers;
  bool any_gone = false;
  // Events emitted by a subscriber during a delivery; touched only by the delivering thread, or
  // by a thread acting for it while it waits.
  std::deque<Event> queued;
  // The thread delivering right now (it holds `m`), or no thread. Only that thread, or one acting
  // for it, can find its id here, which is how a re-entrant call is told from a call by another
  // thread.
  std::atomic<std::thread::id> deliverer{};

  bool delivering_here() const {
    const std::thread::id d = deliverer.load(std::memory_order_relaxed);
    return d == std::this_thread::get_id() || (t_acting_for != std::thread::id{} && d == t_acting_for);
  }

  void deliver(const Event& e) {
    // Subscribers added while this event is delivered receive only later events.
    for (std::size_t i = 0, n = subscribers.size(); i < n; ++i) {
      Entry& en = subscribers[i];
      if (en.always) {
        en.always(e);
      } else if (!en.gone && !en.transient(e)) {
        en.gone = true;
        any_gone = true;
      }
    }
  }

  // After a delivery, with nothing being called.
  void drop_gone() {
    if (!any_gone) return;
    any_gone = false;
    std::erase_if(subscribers, [](const Entry& en) { return en.gone; });
  }
};

EventBus::EventBus() : state_(std::make_shared<State>()) {}

void EventBus::emit(EventKind kind) const {
  Event e;
  e.timestamp_ms = now_ms_signed();
  e.event = std::move(kind);
  publish(std::move(e));
}

void EventBus::emit_in_run(EventKind kind, std::string run_id, std::optional<std::string> parent_run_id) const {
  Event e;
  e.timestamp_ms = now_ms_signed();
  e.run_id = std::move(run_id);
  e.parent_run_id = std::move(parent_run_id);
  e.event = std::move(kind);
  publish(std::move(e));
}

void EventBus::publish(Event event) const {
  State& s = *state_;
  if (s.delivering_here()) {
    s.queued.push_back(std::move(event));
    return;
  }
  std::lock_guard lk(s.m);
  s.deliverer.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Runs before the mutex is released, also when a subscriber throws.
  struct EndDelivery {
    State& s;
    ~EndDelivery() {
      s.queued.clear();
      s.drop_gone();
      s.deliverer.store(std::thread::id{}, std::memory_order_relaxed);
    }
  } end{s};
  s.deliver(event);
  while (!s.queued.empty()) {
    Event next = std::move(s.queued.front());
    s.queued.pop_front();
    s.deliver(next);
  }
}

template <class Entry>
void EventBus::add(Entry en) const {
  State& s = *state_;
  if (s.delivering_here()) {
    s.subscribers.push_back(std::move(en));
    return;
  }
  std::lock_guard lk(s.m);
  s.subscribers.push_back(std::move(en));
}

void EventBus::subscribe(Subscriber sub) const { add(State::Entry{std::move(sub), {}}); }

void EventBus::subscribe_transient(TransientSubscriber sub) const { add(State::Entry{{}, std::move(sub)}); }

std::size_t EventBus::subscriber_count() const {
  State& s = *state_;
  if (s.delivering_here()) return s.subscribers.size();
  std::lock_guard lk(s.m);
  return s.subscribers.size();
}

}  // namespace nuvro::observe
