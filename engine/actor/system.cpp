/*
 * Keeps the registry of top-level actors, passes events to the observers and signals termination.
 * Registering stores an actor's path and system sender, which terminate() and the destructor use
 * to send Stop. The registry, the waiters and each observer slot have a lock of their own, and no
 * method here holds two of them at once.
 */
#include "engine/actor/system.hpp"

#include "engine/rt/time.hpp"

#include <fmt/format.h>

namespace nuvro::actor {

std::shared_ptr<ActorSystem> ActorSystem::create(std::string name, std::string protocol,
                                                 std::optional<std::string> host,
                                                 std::optional<std::uint16_t> port,
                                                 std::shared_ptr<TimerScheduler> scheduler) {
  // Token is private, so outside code can't name it and goes through create(); that keeps each
  // system in a shared_ptr, as enable_shared_from_this needs.
  return std::make_shared<ActorSystem>(Token{}, std::move(name), std::move(protocol),
                                       std::move(host), port, std::move(scheduler));
}

ActorSystem::ActorSystem(Token, std::string name, std::string protocol,
                         std::optional<std::string> host, std::optional<std::uint16_t> port,
                         std::shared_ptr<TimerScheduler> scheduler)
    : root_{std::move(protocol), std::move(name), std::move(host), port, {}, 0},
      scheduler_(std::move(scheduler)) {}

ActorSystem::~ActorSystem() {
  // Entries are moved out first, so Stop is sent without the registry mutex held.
  std::map<std::string, Entry> registry;
  {
    std::lock_guard lk(registry_m_);
    registry.swap(registry_);
  }
  for (auto& [name, e] : registry) (void)e.system.send(SystemMessage{sys::Stop{}});
}

asio::awaitable<void> ActorSystem::terminate() {
  {
    std::lock_guard lk(registry_m_);
    for (auto& [name, e] : registry_) (void)e.system.send(SystemMessage{sys::Stop{}});
  }
  // Set before the waiters are taken. A caller of when_terminated() then either sees the flag or
  // is already in the list being woken; the other order could leave one waiting forever.
  terminated_.store(true);
  std::vector<rt::oneshot::Sender<bool>> waiters;
  {
    std::lock_guard lk(waiters_m_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) (void)w.send(true);
  co_await rt::sleep(std::chrono::milliseconds(10));
}

asio::awaitable<void> ActorSystem::when_terminated() {
  rt::oneshot::Receiver<bool> rx;
  {
    std::lock_guard lk(waiters_m_);
    // Checked under the waiter mutex, so terminate() cannot empty the list between this test and
    // the push below.
    if (terminated_.load()) co_return;
    auto [tx, r] = rt::oneshot::channel<bool>();
    waiters_.push_back(std::move(tx));
    // The receiver leaves the block so that the wait itself happens with the mutex released.
    rx = std::move(r);
  }
  (void)co_await rx.recv();
}

std::vector<std::pair<std::string, ActorPath>> ActorSystem::top_level_actors() const {
  std::lock_guard lk(registry_m_);
  std::vector<std::pair<std::string, ActorPath>> out;
  for (const auto& [name, e] : registry_) out.emplace_back(name, e.path);
  return out;
}

std::optional<ActorPath> ActorSystem::lookup(const std::string& name) const {
  std::lock_guard lk(registry_m_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return std::nullopt;
  return it->second.path;
}

void ActorSystem::set_dead_letter_observer(std::shared_ptr<DeadLetterObserver> o) {
  std::unique_lock lk(dead_letter_m_);
  dead_letters_ = std::move(o);
}

void ActorSystem::set_lifecycle_observer(std::shared_ptr<LifecycleObserver> o) {
  std::unique_lock lk(lifecycle_m_);
  lifecycle_ = std::move(o);
}

void ActorSystem::record_dead_letter(const ActorPath& recipient,
                                     const std::optional<ActorPath>& sender,
                                     std::string_view message_type) const {
  // The shared lock lasts through the callback: a setter waits for it, so an observer must not
  // replace its own slot from inside.
  std::shared_lock lk(dead_letter_m_);
  if (dead_letters_) dead_letters_->record_dead_letter(recipient, sender, message_type);
}

void ActorSystem::notify_spawned(const ActorPath& path, const ActorPath& parent,
                                 std::string_view type) const {
  std::shared_lock lk(lifecycle_m_);
  if (lifecycle_) lifecycle_->actor_spawned(path, parent, type);
}

void ActorSystem::notify_stopped(const ActorPath& path) const {
  std::shared_lock lk(lifecycle_m_);
  if (lifecycle_) lifecycle_->actor_stopped(path);
}

void ActorSystem::unregister_if(const std::string& name, const ActorPath& path) {
  std::lock_guard lk(registry_m_);
  auto it = registry_.find(name);
  // Path equality includes the uid, so a late call from an earlier incarnation leaves the current
  // entry alone.
  if (it != registry_.end() && it->second.path == path) registry_.erase(it);
}

std::expected<void, ActorError> ActorSystem::register_top_level(const std::string& name,
                                                                const ActorPath& path,
                                                                const SystemSender& system) {
  std::lock_guard lk(registry_m_);
  // Test and insertion share one lock, so of two callers racing for a name exactly one succeeds.
  if (registry_.contains(name))
    return std::unexpected(ActorError{fmt::format("top-level actor name `{}` already taken", name)});
  registry_.emplace(name, Entry{path, system});
  return {};
}

}  // namespace nuvro::actor
