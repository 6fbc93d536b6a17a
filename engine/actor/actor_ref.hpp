#pragma once
// References to actors. A local reference holds the actor's path, its mailbox and a
// non-owning link to its system; an adapter reference forwards through a target of its own.
// Copies share one record.
#include "engine/actor/mailbox.hpp"
#include "engine/actor/messages.hpp"
#include "engine/actor/system.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/oneshot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nuvro::actor {

// Forwarding target of an adapter reference: takes converted user messages and system
// messages.
template <class U>
class AdapterTarget : public SystemTarget {
 public:
  virtual void deliver(U item) = 0;
};

template <class M>
class ActorRef {
 public:
  using Message = M;

  static ActorRef local(ActorPath path, std::shared_ptr<detail::Mailbox<M>> mailbox,
                        std::weak_ptr<ActorSystem> sys) {
    SystemSender system(mailbox);
    return ActorRef(std::make_shared<const Record>(Record{
        std::move(path), Local{std::move(mailbox), std::move(system), std::move(sys), rt::fork_generation()}}));
  }

  template <class U>
  static ActorRef adapter(ActorPath path, std::shared_ptr<AdapterTarget<U>> target,
                          std::function<U(M, std::optional<ActorRef>)> convert) {
    Adapter a;
    a.system = target;
    a.forward = [target, convert = std::move(convert)](M m, std::optional<ActorRef> sender) {
      target->deliver(convert(std::move(m), std::move(sender)));
    };
    return ActorRef(std::make_shared<const Record>(Record{std::move(path), std::move(a)}));
  }

  const ActorPath& path() const { return rec_->path; }
  bool is_local() const { return std::holds_alternative<Local>(rec_->kind); }

  // Fire and forget: never blocks, never fails towards the caller. A message for a stopped
  // actor is destroyed and reported as a dead letter while the system exists. In a forked child
  // a local actor spawned before the fork never runs (its task was on the parent's threads): a
  // message for it is destroyed unread, so an ask fails at once instead of waiting for ever.
  void tell(M msg) const { deliver(std::move(msg), std::nullopt); }
  void tell_from(M msg, ActorRef sender) const { deliver(std::move(msg), std::optional<ActorRef>(std::move(sender))); }

  // Asks the actor to stop (Stop on its system mailbox); dropped when that is closed.
  void stop() const { send_system(SystemMessage{sys::Stop{}}); }
  void send_system(SystemMessage m) const {
    if (auto* l = std::get_if<Local>(&rec_->kind)) {
      if (l->generation == rt::fork_generation()) (void)l->system.send(std::move(m));
    } else {
      std::get<Adapter>(rec_->kind).system->deliver_system(std::move(m));
    }
  }

  // This actor as a watcher of another.
  WatcherRef as_watcher() const {
    if (auto* l = std::get_if<Local>(&rec_->kind)) return WatcherRef::local(rec_->path, l->system);
    return WatcherRef::adapter(rec_->path, std::get<Adapter>(rec_->kind).system);
  }

  // The sending side of the system mailbox (local references only).
  const SystemSender* system_sender() const {
    auto* l = std::get_if<Local>(&rec_->kind);
    return l ? &l->system : nullptr;
  }

  // Request and reply: `make(reply_sender)` builds the message; the reply comes back on
  // a one-shot channel. nullopt when the message was dropped unanswered (the actor had
  // stopped, stopped first, or its handler panicked on it). Cancellable.
  template <class R, class Make>
  asio::awaitable<std::optional<R>> ask(Make make) const {
    return ask_impl<R>(*this, std::move(make));
  }

  friend bool operator==(const ActorRef& a, const ActorRef& b) {
    return a.rec_ == b.rec_ || a.path() == b.path();
  }

 private:
  struct Local {
    std::shared_ptr<detail::Mailbox<M>> user;
    SystemSender system;
    std::weak_ptr<ActorSystem> sys;
    std::uint64_t generation;  // rt::fork_generation() where it was spawned
  };
  struct Adapter {
    std::function<void(M, std::optional<ActorRef>)> forward;
    std::shared_ptr<SystemTarget> system;
  };
  struct Record {
    ActorPath path;
    std::variant<Local, Adapter> kind;
  };
  explicit ActorRef(std::shared_ptr<const Record> r) : rec_(std::move(r)) {}

  void deliver(M&& msg, std::optional<ActorRef>&& sender) const {
    if (auto* l = std::get_if<Local>(&rec_->kind)) {
      if (l->generation != rt::fork_generation()) return;  // its mailbox's locks may be held for good
      std::optional<ActorPath> from;
      if (l->user->push_user(std::move(msg), std::move(sender), from)) return;
      if (auto sys = l->sys.lock()) sys->record_dead_letter(rec_->path, from, type_name_of<M>());
      return;
    }
    std::get<Adapter>(rec_->kind).forward(std::move(msg), std::move(sender));
  }

  template <class R, class Make>
  static asio::awaitable<std::optional<R>> ask_impl(ActorRef self, Make make) {
    auto [tx, rx] = rt::oneshot::channel<R>();
    self.tell(make(std::move(tx)));
    // rx.recv() spelt out here: one coroutine frame less per ask.
    for (;;) {
      auto r = rx.try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == rt::TryRecvError::Closed) co_return std::nullopt;
      auto ready = rt::detail::wait_ready(rx);
      co_await std::move(ready);
    }
  }

  std::shared_ptr<const Record> rec_;
};

}  // namespace nuvro::actor
