#pragma once
// The actor system: a named address, the registry of top-level actors under the guardian
// "user", the dead-letter and lifecycle observer slots, the timer scheduler, and the
// termination flag with its waiters. Spawning lives in actor.hpp (it needs the cell).
#include "engine/actor/messages.hpp"
#include "engine/actor/path.hpp"
#include "engine/rt/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace nuvro::actor {

class TimerScheduler;
template <class M>
class ActorRef;
template <class A>
struct ActorProps;

class ActorSystem : public std::enable_shared_from_this<ActorSystem> {
  struct Token {};

 public:
  // Never fails. The registry starts empty, both observer slots empty.
  static std::shared_ptr<ActorSystem> create(std::string name, std::string protocol,
                                             std::optional<std::string> host,
                                             std::optional<std::uint16_t> port,
                                             std::shared_ptr<TimerScheduler> scheduler);
  ActorSystem(Token, std::string name, std::string protocol, std::optional<std::string> host,
              std::optional<std::uint16_t> port, std::shared_ptr<TimerScheduler> scheduler);
  // Sends Stop to every registered top-level actor (each stops its children), so actors do
  // not outlive their system; their stop sequences still run, without the system.
  ~ActorSystem();

  const std::string& name() const { return root_.system; }
  // The address with no elements.
  const ActorPath& root_path() const { return root_; }
  // The guardian "user", parent of every top-level actor.
  ActorPath guardian_path() const { return root_.child("user"); }
  const std::shared_ptr<TimerScheduler>& scheduler() const { return scheduler_; }

  // Spawns a top-level actor named `name` at guardian_path()/name, as a task on the
  // runtime of the calling thread (rt::Panic outside every runtime) or on `ex`. Fails with
  // "top-level actor name `{name}` already taken" while a live actor holds the name.
  template <class A>
  std::expected<ActorRef<typename A::Message>, ActorError> spawn(ActorProps<A> props,
                                                                  std::string name);
  template <class A>
  std::expected<ActorRef<typename A::Message>, ActorError> spawn(ActorProps<A> props,
                                                                  std::string name,
                                                                  asio::any_io_executor ex);

  // Sends Stop to every registered top-level actor (under the registry mutex; closed
  // mailboxes skipped), marks the system terminated, wakes every when_terminated() waiter
  // and pauses 10 ms. Does not wait for the actors to finish. Spawning stays possible.
  asio::awaitable<void> terminate();
  bool is_terminated() const { return terminated_.load(); }
  // Completes once terminate() has run (at once if it already has). Cancellable.
  asio::awaitable<void> when_terminated();

  // The registry: names of live top-level actors and their paths.
  std::vector<std::pair<std::string, ActorPath>> top_level_actors() const;
  std::optional<ActorPath> lookup(const std::string& name) const;

  void set_dead_letter_observer(std::shared_ptr<DeadLetterObserver> o);
  void set_lifecycle_observer(std::shared_ptr<LifecycleObserver> o);

  // Used by references and cells. Each takes one lock and never calls out holding another.
  void record_dead_letter(const ActorPath& recipient, const std::optional<ActorPath>& sender,
                          std::string_view message_type) const;
  void notify_spawned(const ActorPath& path, const ActorPath& parent, std::string_view type) const;
  void notify_stopped(const ActorPath& path) const;
  // Removes the entry for `name` only when it still holds `path` (a newer actor that took
  // the name over keeps its entry).
  void unregister_if(const std::string& name, const ActorPath& path);

 private:
  // Registers name -> (path, system sender), or fails when taken. Separate from starting
  // the cell, which must come after: a cell that stops at once must find its entry.
  std::expected<void, ActorError> register_top_level(const std::string& name, const ActorPath& path,
                                                     const SystemSender& system);

  struct Entry {
    ActorPath path;
    SystemSender system;
  };

  ActorPath root_;
  std::shared_ptr<TimerScheduler> scheduler_;
  mutable std::mutex registry_m_;
  std::map<std::string, Entry> registry_;
  mutable std::shared_mutex dead_letter_m_;
  std::shared_ptr<DeadLetterObserver> dead_letters_;
  mutable std::shared_mutex lifecycle_m_;
  std::shared_ptr<LifecycleObserver> lifecycle_;
  std::atomic<bool> terminated_{false};
  std::mutex waiters_m_;
  std::vector<rt::oneshot::Sender<bool>> waiters_;
};

}  // namespace nuvro::actor
