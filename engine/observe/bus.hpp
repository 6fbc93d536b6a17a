#pragma once
// The in-process event bus: emitters publish events, subscribers receive each one synchronously,
// on the emitting thread, in the order they subscribed.
//
//   observe::EventBus bus;                       // a new bus without subscribers
//   bus.subscribe([](const observe::Event& e) { ... });
//   bus.emit(observe::ToolInvoked{"search", hash, 12, true});
//
// `EventBus` is a handle: copies share one subscriber list, which lives until the last copy goes.
// Subscribers stay for the bus's life, except transient ones whose consumer has gone. One mutex serialises deliveries, so every subscriber sees the
// events of a bus one at a time, in the same order. Emitting never fails: when `emit` returns,
// every subscriber has been called for the event, except for an emit made by a subscriber of the
// same bus while it is being called (see below).
//
// A subscriber that emits onto its own bus does not deadlock: the event is queued and delivered
// right after the current one, before the outer emit returns. A subscriber that subscribes to its
// own bus is added at once and receives the events emitted after that. A subscriber that throws
// ends the delivery of that event (later subscribers are not called, queued events are dropped)
// and the exception reaches the emitter; the bus stays usable.
//
// A thread that does a delivery's work while the delivering thread waits for it (a tracer's
// on_event run to its end on a runtime of its own, see attach_tracer) counts as that thread while
// a DeliveryHelper marks it: what it does to the bus is re-entrant in the same way.
//
// Subscribers run while the bus mutex is held: one that needs a lock of its own (the Python
// interpreter lock, for instance) must not be emitted to by a thread holding that lock, or the
// emitter must release it around the emit.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/observe/event.hpp"

namespace nuvro::observe {

// Called from any thread that emits, so it must be safe to share between threads.
using Subscriber = std::function<void(const Event&)>;
// A subscriber whose consumer can go away (a dropped stream): it returns false once nobody reads
// what it is handed, and the bus then drops it, after the delivery that found it gone.
using TransientSubscriber = std::function<bool(const Event&)>;

// While alive, the calling thread acts for `deliverer`, which waits for it to finish: a bus that
// `deliverer` is delivering treats this thread's calls as re-entrant. Destroy it on the thread
// that made it.
class DeliveryHelper {
 public:
  explicit DeliveryHelper(std::thread::id deliverer);
  ~DeliveryHelper();
  DeliveryHelper(const DeliveryHelper&) = delete;
  DeliveryHelper& operator=(const DeliveryHelper&) = delete;

 private:
  std::thread::id saved_;
  std::thread::id made_on_;
};

class EventBus {
 public:
  EventBus();

  // Publishes the payload stamped with the current wall-clock time, with no correlation id, no
  // run ids and no tags.
  void emit(EventKind kind) const;
  // As emit, with `run_id` set and `parent_run_id` when given.
  void emit_in_run(EventKind kind, std::string run_id, std::optional<std::string> parent_run_id) const;
  // Appends `s`; it receives the events emitted from now on.
  void subscribe(Subscriber s) const;
  // Appends `s` like subscribe; it stays until it first returns false.
  void subscribe_transient(TransientSubscriber s) const;

  std::size_t subscriber_count() const;
  // True when both handles share one bus.
  bool same_bus(const EventBus& other) const { return state_ == other.state_; }

 private:
  struct State;
  void publish(Event event) const;
  template <class Entry>
  void add(Entry e) const;

  std::shared_ptr<State> state_;
};

}  // namespace nuvro::observe
