#pragma once
// The actor cell: one task per actor that owns the instance and its context, takes one
// message at a time (system mailbox first), catches a handler's panic and supervises, and
// finally runs the stop sequence.
//
// An actor type A has `using Message = M;` and a handler, one of
//   asio::awaitable<void> handle(M msg, ActorContext<M>& ctx);
//   asio::awaitable<void> handle(M msg);
// and may define any of the hooks pre_start, post_stop, pre_restart, post_restart (each
// `asio::awaitable<void> hook(ActorContext<M>&)`) and
//   asio::awaitable<void> on_terminated(ActorContext<M>&, const ActorPath& watched);
// A hook it does not define does nothing. Optionally `static constexpr std::string_view
// type_name` names it for the lifecycle observer, and `static constexpr
// std::chrono::microseconds receive_spin` is how long its cell watches the mailbox, keeping
// its worker, before it parks (a receive timeout counts from the park).
#include "engine/actor/actor_ref.hpp"
#include "engine/actor/mailbox.hpp"
#include "engine/actor/messages.hpp"
#include "engine/actor/system.hpp"
#include "engine/base/log.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/spin.hpp"
#include "engine/rt/task.hpp"

#include <deque>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

namespace nuvro::actor {

inline constexpr std::string_view kCellTarget = "nuvro_core::actor::actor_cell";

template <class A>
struct ActorProps {
  // Called once at start and once per restart.
  std::function<A()> factory;
  std::optional<SupervisorStrategy> supervisor;
};

enum class Lifecycle : std::uint8_t { Starting = 0, Running = 1, Stopped = 2 };

namespace detail {
template <class A>
class ActorCell;

template <class A>
void start_cell(ActorProps<A> props, ActorRef<typename A::Message> self,
                std::shared_ptr<Mailbox<typename A::Message>> mailbox, std::weak_ptr<ActorSystem> sys,
                asio::any_io_executor ex);

// The limited strategy's admission of one more restart at `now`: drops stamps older than
// `within` from the front (one exactly `within` old stays), then admits (appending `now`)
// unless stamps left + 1 > max_retries. Returns nullopt when admitted, else the number of
// stamps left (the `retries` of the refusal).
std::optional<std::size_t> admit_restart(std::deque<rt::Clock::time_point>& log,
                                         std::uint32_t max_retries,
                                         std::optional<rt::Duration> within,
                                         rt::Clock::time_point now);
}  // namespace detail

template <class M>
class ActorContext {
 public:
  const ActorPath& path() const { return path_; }
  const ActorRef<M>& self() const { return self_; }
  // Who sent the message being handled, when it said.
  const std::optional<ActorRef<M>>& sender() const { return sender_; }
  // The system while it exists.
  std::shared_ptr<ActorSystem> system() const { return system_.lock(); }
  Lifecycle lifecycle() const { return lifecycle_; }

  // Asks the cell to stop before its next wait.
  void stop() { stop_requested_ = true; }
  bool stop_requested() const { return stop_requested_; }

  // Without a message for this long, the cell gets a ReceiveTimeout (a fresh timer per wait).
  void set_receive_timeout(std::optional<rt::Duration> d) { receive_timeout_ = d; }
  const std::optional<rt::Duration>& receive_timeout() const { return receive_timeout_; }

  // Watches `other`: this actor gets Terminated(other's path) when it stops.
  template <class N>
  void watch(const ActorRef<N>& other) {
    watching_.insert(other.path());
    other.send_system(SystemMessage{sys::Watch{self_.as_watcher()}});
  }
  template <class N>
  void unwatch(const ActorRef<N>& other) {
    watching_.erase(other.path());
    other.send_system(SystemMessage{sys::Unwatch{path_}});
  }
  const std::unordered_set<ActorPath, ActorPathHash>& watching() const { return watching_; }
  std::size_t watcher_count() const { return watchers_.size(); }

  // Spawns a child at path()/name on this actor's runtime; it is sent Stop when this actor
  // stops. Fails with "child actor name `{name}` already taken".
  template <class B>
  std::expected<ActorRef<typename B::Message>, ActorError> spawn_child(ActorProps<B> props,
                                                                       std::string name) {
    using BM = typename B::Message;
    if (children_.contains(name))
      return std::unexpected(ActorError{fmt::format("child actor name `{}` already taken", name)});
    ActorPath p = path_.child(name);
    auto mailbox = std::make_shared<detail::Mailbox<BM>>();
    auto ref = ActorRef<BM>::local(p, mailbox, system_);
    children_.emplace(name, Child{p, SystemSender(mailbox)});
    if (auto sys = system_.lock()) sys->notify_spawned(p, path_, type_name_of<B>());
    detail::start_cell<B>(std::move(props), ref, std::move(mailbox), system_, exec_);
    return ref;
  }
  std::size_t child_count() const { return children_.size(); }

 private:
  template <class A>
  friend class detail::ActorCell;

  struct Child {
    ActorPath path;
    SystemSender system;
  };

  ActorContext(ActorRef<M> self, std::weak_ptr<ActorSystem> sys, asio::any_io_executor ex)
      : path_(self.path()), self_(std::move(self)), system_(std::move(sys)), exec_(std::move(ex)) {}

  ActorPath path_;
  ActorRef<M> self_;  // keeps both mailboxes open while the actor runs
  std::optional<ActorRef<M>> sender_;
  std::optional<rt::Duration> receive_timeout_;
  std::map<std::string, Child> children_;
  std::unordered_set<ActorPath, ActorPathHash> watching_;
  std::vector<WatcherRef> watchers_;
  bool stop_requested_ = false;
  Lifecycle lifecycle_ = Lifecycle::Starting;
  std::weak_ptr<ActorSystem> system_;
  asio::any_io_executor exec_;
};

namespace detail {

template <class A>
class ActorCell {
  using M = typename A::Message;
  enum class Flow { Continue, Stop };
  static constexpr std::size_t kBatch = 1024;

 public:
  ActorCell(ActorProps<A> props, ActorRef<M> self, std::shared_ptr<Mailbox<M>> mailbox,
            std::weak_ptr<ActorSystem> sys, asio::any_io_executor ex)
      : props_(std::move(props)),
        ctx_(std::move(self), std::move(sys), std::move(ex)),
        mailbox_(std::move(mailbox)) {}

  // What is still queued is destroyed with the cell, and later tells take the dead-letter
  // path.
  ~ActorCell() { mailbox_->close(); }

  // The whole life of the actor. A panic outside the handler (factory, hook, decider) is
  // caught here too, logged, and followed by the stop sequence, so the actor never dies
  // with its name still registered and its watchers untold.
  asio::awaitable<void> run() {
    std::optional<std::string> fault;
    try {
      co_await main_loop();
    } catch (...) {
      fault = rt::panic_text(std::current_exception()).value_or("actor panic");
    }
    if (!fault) co_return;
    // Cancelled (its runtime is going): no fault of the actor's, but it still stops cleanly.
    // A fresh cancellation state lets the stop sequence wait; the runtime cancels it again if
    // post_stop parks.
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) {
      co_await asio::this_coro::reset_cancellation_state();
      if (!stopping_) co_await stop_sequence();
      co_return;
    }
    if (log::enabled(log::Level::Error, kCellTarget))
      log::error(kCellTarget, fmt::format("actor panic outside the handler: {}; stopping", *fault),
                 {{"path", ctx_.path_.to_string()}});
    if (!stopping_) co_await stop_sequence();
  }

 private:
  asio::awaitable<void> main_loop() {
    instance_ = std::make_unique<A>(props_.factory());
    ctx_.lifecycle_ = Lifecycle::Starting;
    co_await hook_pre_start();
    ctx_.lifecycle_ = Lifecycle::Running;
    strategy_ = props_.supervisor;
    restart_log_.clear();

    Mailbox<M>& mb = *mailbox_;
    std::size_t streak = 0;
    for (;;) {
      // System messages first, every one already queued.
      while (mb.system_pending()) {
        auto m = mb.take_system();
        if (!m) break;
        if (co_await handle_system(std::move(*m)) == Flow::Stop) co_return co_await stop_sequence();
      }
      if (ctx_.stop_requested_) co_return co_await stop_sequence();

      if (auto env = mb.take_user()) {
        // Handled here rather than in a coroutine of its own: one frame less per message.
        ctx_.sender_ = std::move(env->sender);
        std::optional<std::string> panic;
        if (std::exchange(tls_woke_in_handler, false))
          tls_baton.reset();  // left by a handler that suspended on this thread
        tls_in_handler = true;
        try {
          auto handled = call_handler(std::move(env->message));
          co_await std::move(handled);
        } catch (...) {
          panic = rt::panic_text(std::current_exception()).value_or("actor panic");
        }
        tls_in_handler = false;
        Flow flow = Flow::Continue;
        if (panic) flow = co_await after_panic(std::move(*panic));
        ctx_.sender_.reset();
        if (flow == Flow::Stop) co_return co_await stop_sequence();
        // An actor this handler woke: run its batch here now, and go on after it (see Baton).
        // A long run of messages, or of such turns, also lets the other actors have a turn.
        if (std::exchange(tls_woke_in_handler, false)) {
          streak += kBatch / 16;
          auto baton = std::exchange(tls_baton, nullptr);
          if (!tls_running_woken) {
            tls_running_woken = true;
            baton->start();
            tls_running_woken = false;
          }
          if (!baton->ran()) {
            auto turn = Baton::wait(std::move(baton));
            co_await std::move(turn);
          }
        }
        if (++streak >= kBatch && !mb.user_empty()) {
          streak = 0;
          co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }

      // Nothing queued: wait for the next message (or the receive timeout).
      streak = 0;
      if constexpr (requires { A::receive_spin; }) {
        // What the handlers left queued behind this worker's current turn (an asker on this
        // runtime resumed by its answer) goes first, or it would wait out the watch.
        co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
        if (message_within(mb, A::receive_spin)) continue;
      }
      auto waited = mb.wait(ctx_.receive_timeout_, ctx_.exec_);
      int woke = co_await std::move(waited);
      if (mb.woke(woke) == MailboxBase::Wake::Timeout) {
        if (co_await handle_system(SystemMessage{sys::ReceiveTimeout{}}) == Flow::Stop)
          co_return co_await stop_sequence();
      }
    }
  }

  // An actor whose next message tends to follow its reply at once (a caller asking again)
  // watches its mailbox for a while before it parks: a message that arrives meanwhile is
  // taken without a wake-up on either side. The worker stays busy for that long.
  static bool message_within(Mailbox<M>& mb, std::chrono::nanoseconds spin) {
    return rt::spin_until_ready(spin, [&] { return !mb.user_empty() || mb.system_pending(); });
  }

  // Not a coroutine: gives the handler's own awaitable.
  asio::awaitable<void> call_handler(M&& msg) {
    if constexpr (requires(A& a, M m, ActorContext<M>& c) { a.handle(std::move(m), c); })
      return instance_->handle(std::move(msg), ctx_);
    else
      return instance_->handle(std::move(msg));
  }

  asio::awaitable<Flow> after_panic(std::string panic) {
    // A handler ended by its runtime going is not a failure to supervise: the actor stops.
    asio::cancellation_state st = co_await asio::this_coro::cancellation_state;
    if (rt::cancelled(st)) co_return Flow::Stop;
    Flow flow = co_await supervise(panic);
    co_return flow;
  }

  asio::awaitable<Flow> supervise(const std::string& panic) {
    if (log::enabled(log::Level::Error, kCellTarget))
      log::error(kCellTarget, fmt::format("handle panic: {}", panic),
                 {{"path", ctx_.path_.to_string()}});
    if (!strategy_) {
      co_await restart();
      co_return Flow::Continue;
    }
    const Directive d = strategy_->decider(panic);
    switch (d) {
      case Directive::Resume:
        co_return Flow::Continue;
      case Directive::Restart:
        if (strategy_->kind == SupervisorStrategy::Kind::Limited) {
          auto refused = admit_restart(restart_log_, strategy_->max_retries, strategy_->within,
                                       rt::Clock::now());
          if (refused) {
            if (log::enabled(log::Level::Warn, kCellTarget))
              log::warn(kCellTarget, "supervisor max_retries exceeded; escalating (stop)",
                        {{"path", ctx_.path_.to_string()},
                         {"retries", static_cast<std::uint64_t>(*refused)},
                         {"max", strategy_->max_retries}});
            co_return Flow::Stop;
          }
        }
        co_await restart();
        co_return Flow::Continue;
      default:
        co_return Flow::Stop;
    }
  }

  // The old instance's pre_restart, a new instance from the factory, its post_restart.
  // Context, mailboxes and queued messages stay; pre_start does not run again.
  asio::awaitable<void> restart() {
    co_await hook_pre_restart();
    auto fresh = std::make_unique<A>(props_.factory());
    instance_ = std::move(fresh);
    co_await hook_post_restart();
  }

  asio::awaitable<Flow> handle_system(SystemMessage m) {
    Flow flow = Flow::Continue;
    co_await std::visit(
        [&](auto& k) -> asio::awaitable<void> {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, sys::Stop>) {
            flow = Flow::Stop;
          } else if constexpr (std::is_same_v<K, sys::Restart>) {
            co_await hook_pre_restart();
            co_await hook_post_restart();
          } else if constexpr (std::is_same_v<K, sys::Terminated>) {
            if (log::enabled(log::Level::Debug, kCellTarget))
              log::debug(kCellTarget, "watched actor terminated",
                         {{"self_path", ctx_.path_.to_string()}, {"watched", k.path.to_string()}});
            ctx_.watching_.erase(k.path);
            co_await hook_on_terminated(k.path);
          } else if constexpr (std::is_same_v<K, sys::Watch>) {
            auto& ws = ctx_.watchers_;
            bool known = std::any_of(ws.begin(), ws.end(),
                                     [&](const WatcherRef& w) { return w.path() == k.watcher.path(); });
            if (!known) ws.push_back(std::move(k.watcher));
          } else if constexpr (std::is_same_v<K, sys::Unwatch>) {
            std::erase_if(ctx_.watchers_, [&](const WatcherRef& w) { return w.path() == k.path; });
          } else if constexpr (std::is_same_v<K, sys::ReceiveTimeout>) {
          } else if constexpr (std::is_same_v<K, sys::ChildFailed>) {
            if (log::enabled(log::Level::Warn, kCellTarget))
              log::warn(kCellTarget, fmt::format("child failed: {}", k.reason),
                        {{"path", ctx_.path_.to_string()}, {"child", k.child}});
          }
          co_return;
        },
        m.kind);
    co_return flow;
  }

  // Runs once. A panicking post_stop or observer is logged and the sequence goes on:
  // children, registry and watchers must hear of the stop whatever the actor did.
  asio::awaitable<void> stop_sequence() {
    stopping_ = true;
    ctx_.lifecycle_ = Lifecycle::Stopped;
    if (instance_) {
      std::optional<std::string> fault;
      try {
        co_await hook_post_stop();
      } catch (...) {
        fault = rt::panic_text(std::current_exception()).value_or("actor panic");
      }
      if (fault) log_stop_fault("post_stop", *fault);
    }
    auto children = std::exchange(ctx_.children_, {});
    for (auto& [name, c] : children) (void)c.system.send(SystemMessage{sys::Stop{}});
    if (auto sys = ctx_.system_.lock()) {
      if (ctx_.path_.is_top_level()) sys->unregister_if(ctx_.path_.elements[1], ctx_.path_);
      try {
        sys->notify_stopped(ctx_.path_);
      } catch (...) {
        log_stop_fault("actor_stopped",
                       rt::panic_text(std::current_exception()).value_or("actor panic"));
      }
    }
    auto watchers = std::exchange(ctx_.watchers_, {});
    for (auto& w : watchers) w.notify_terminated(ctx_.path_);
  }

  void log_stop_fault(std::string_view where, const std::string& text) {
    if (log::enabled(log::Level::Error, kCellTarget))
      log::error(kCellTarget, fmt::format("{} panic: {}", where, text),
                 {{"path", ctx_.path_.to_string()}});
  }

  asio::awaitable<void> hook_pre_start() {
    if constexpr (requires(A& a, ActorContext<M>& c) { a.pre_start(c); }) co_await instance_->pre_start(ctx_);
  }
  asio::awaitable<void> hook_post_stop() {
    if constexpr (requires(A& a, ActorContext<M>& c) { a.post_stop(c); }) co_await instance_->post_stop(ctx_);
  }
  asio::awaitable<void> hook_pre_restart() {
    if constexpr (requires(A& a, ActorContext<M>& c) { a.pre_restart(c); })
      co_await instance_->pre_restart(ctx_);
  }
  asio::awaitable<void> hook_post_restart() {
    if constexpr (requires(A& a, ActorContext<M>& c) { a.post_restart(c); })
      co_await instance_->post_restart(ctx_);
  }
  asio::awaitable<void> hook_on_terminated(const ActorPath& watched) {
    if constexpr (requires(A& a, ActorContext<M>& c, const ActorPath& p) { a.on_terminated(c, p); })
      co_await instance_->on_terminated(ctx_, watched);
  }

  ActorProps<A> props_;
  std::unique_ptr<A> instance_;
  ActorContext<M> ctx_;
  std::shared_ptr<Mailbox<M>> mailbox_;
  std::optional<SupervisorStrategy> strategy_;
  std::deque<rt::Clock::time_point> restart_log_;
  bool stopping_ = false;
};

template <class A>
asio::awaitable<void> run_cell(std::unique_ptr<ActorCell<A>> cell) {
  co_await cell->run();
  // The cell goes here: instance, context and mailbox.
}

template <class A>
void start_cell(ActorProps<A> props, ActorRef<typename A::Message> self,
                std::shared_ptr<Mailbox<typename A::Message>> mailbox, std::weak_ptr<ActorSystem> sys,
                asio::any_io_executor ex) {
  auto cell = std::make_unique<ActorCell<A>>(std::move(props), std::move(self), std::move(mailbox),
                                             std::move(sys), ex);
  std::move(rt::spawn(ex, run_cell<A>(std::move(cell)))).detach();
}

}  // namespace detail

template <class A>
std::expected<ActorRef<typename A::Message>, ActorError> ActorSystem::spawn(ActorProps<A> props,
                                                                             std::string name) {
  rt::Runtime* rt = rt::Runtime::current();
  if (!rt) throw rt::Panic("ActorSystem::spawn called outside a runtime");
  return spawn(std::move(props), std::move(name), asio::any_io_executor(rt->executor()));
}

template <class A>
std::expected<ActorRef<typename A::Message>, ActorError> ActorSystem::spawn(
    ActorProps<A> props, std::string name, asio::any_io_executor ex) {
  using M = typename A::Message;
  ActorPath path = guardian_path().child(name);
  auto mailbox = std::make_shared<detail::Mailbox<M>>();
  if (auto r = register_top_level(name, path, SystemSender(mailbox)); !r) return std::unexpected(r.error());
  auto ref = ActorRef<M>::local(path, mailbox, weak_from_this());
  notify_spawned(path, guardian_path(), type_name_of<A>());
  detail::start_cell<A>(std::move(props), ref, std::move(mailbox), weak_from_this(), std::move(ex));
  return ref;
}

}  // namespace nuvro::actor
