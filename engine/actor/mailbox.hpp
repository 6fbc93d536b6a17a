#pragma once
// An actor's mailbox: one intrusive lock-free list for system and user messages. A send is
// one compare-and-swap pushing a node; the actor takes the whole list at once and keeps
// what it took in two local queues, system messages first. The list head also carries the
// actor's state: kBlocked while it waits (the send that finds it there wakes it, so there is
// one wake per idle-to-busy change, not per message) and kClosed once it is gone. User
// nodes come from per-thread caches instead of the allocator.
#include "engine/actor/messages.hpp"
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/time.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace nuvro::actor {

template <class M>
class ActorRef;

// An item of a user mailbox: the message and who sent it, if anyone said.
template <class M>
struct Envelope {
  M message;
  std::optional<ActorRef<M>> sender;
};

namespace detail {

using rt::error_code;

// Free blocks of one size, cached per thread. A thread that frees more than it allocates
// (the receiving side) hands whole chains back to a shared list, where an allocating thread
// (the sending side) picks them up: one lock per chain, none per block.
template <std::size_t Size>
class BlockPool {
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kChain = 256;

  struct Shared {
    std::mutex m;
    std::vector<Free*> chains;  // each kChain blocks long
    std::atomic<std::size_t> count{0};  // chains.size(), read without the lock
  };
  static Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: threads may exit after static destructors
    return *s;
  }

  struct Local {
    Free* head = nullptr;
    std::size_t n = 0;
    ~Local() {
      while (head) ::operator delete(std::exchange(head, head->next));
    }
  };
  static Local& local() {
    thread_local Local l;
    return l;
  }

 public:
  static void* allocate() {
    Local& l = local();
    if (!l.head && shared().count.load(std::memory_order_relaxed) != 0) {
      Shared& s = shared();
      std::lock_guard lk(s.m);
      if (!s.chains.empty()) {
        l.head = s.chains.back();
        s.chains.pop_back();
        s.count.store(s.chains.size(), std::memory_order_relaxed);
        l.n = kChain;
      }
    }
    if (!l.head) return ::operator new(Size);
    Free* f = l.head;
    l.head = f->next;
    --l.n;
    return f;
  }

  static void release(void* p) {
    Local& l = local();
    auto* f = static_cast<Free*>(p);
    f->next = l.head;
    l.head = f;
    if (++l.n < 2 * kChain) return;
    // Keep one chain here, hand the other over.
    Free* chain = l.head;
    Free* last = chain;
    for (std::size_t i = 1; i < kChain; ++i) last = last->next;
    l.head = last->next;
    last->next = nullptr;
    l.n -= kChain;
    Shared& s = shared();
    std::lock_guard lk(s.m);
    s.chains.push_back(chain);
    s.count.store(s.chains.size(), std::memory_order_relaxed);
  }
};

constexpr std::size_t pool_size(std::size_t n) { return (n + 15) / 16 * 16; }

struct NodeBase {
  NodeBase* next = nullptr;
  bool system = false;
};

struct SystemNode : NodeBase {
  explicit SystemNode(SystemMessage m) : msg(std::move(m)) { system = true; }
  SystemMessage msg;
};

template <class M>
struct UserNode : NodeBase {
  explicit UserNode(Envelope<M> e) : env(std::move(e)) {}
  Envelope<M> env;

  // Sized here, where the node type is complete.
  static void* operator new(std::size_t n) {
    if constexpr (alignof(UserNode) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return BlockPool<pool_size(sizeof(UserNode))>::allocate();
    else
      return ::operator new(n);
  }
  static void operator delete(void* p) {
    if constexpr (alignof(UserNode) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      BlockPool<pool_size(sizeof(UserNode))>::release(p);
    else
      ::operator delete(p);
  }
};

// A woken actor is deferred onto the waking thread's own queue, where the messages just
// written are still in its cache. tls_in_handler is true while this thread runs an actor's
// handler; a handler that woke an actor sets tls_woke_in_handler, and its actor then yields
// once the handler returns, so the woken one waits for no more than the rest of that handler
// before it runs here or an idle worker takes it. Any other sender is about to wait (an ask),
// so its target runs next on the sender's own worker.
inline thread_local bool tls_in_handler = false;
inline thread_local bool tls_woke_in_handler = false;

// The system side every mailbox offers, whatever its user message type.
class MailboxBase : public std::enable_shared_from_this<MailboxBase> {
 public:
  virtual ~MailboxBase() = default;
  // False when the actor is gone; the message is then destroyed.
  bool push_system(SystemMessage m) {
    auto* n = new SystemNode(std::move(m));
    // Counted before the push: a list the actor takes never holds an uncounted system node.
    sys_pending_.fetch_add(1, std::memory_order_relaxed);
    if (!push(n)) {
      sys_pending_.fetch_sub(1, std::memory_order_relaxed);
      delete n;
      return false;
    }
    return true;
  }

  // System messages pushed and not yet taken: the actor looks here before each user message
  // instead of at the list head, which the senders keep writing.
  bool system_pending() const { return sys_pending_.load(std::memory_order_acquire) != 0; }

  enum class Wake : int { Message = 0, Timeout = 1 };

 protected:
  static NodeBase* blocked() { return reinterpret_cast<NodeBase*>(std::uintptr_t{1}); }
  static NodeBase* closed() { return reinterpret_cast<NodeBase*>(std::uintptr_t{2}); }

  // Pushes `n` unless the mailbox is closed; wakes the actor when it was waiting.
  bool push(NodeBase* n) {
    NodeBase* h = head_.load(std::memory_order_relaxed);
    for (;;) {
      if (h == closed()) return false;
      n->next = h == blocked() ? nullptr : h;
      if (head_.compare_exchange_weak(h, n, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    if (h == blocked()) resume(error_code(), Wake::Message);
    return true;
  }

  // Takes over the wait from the kBlocked state; the caller then completes it.
  bool unblock() {
    NodeBase* expected = blocked();
    return head_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }

  void resume(error_code ec, Wake w) { std::exchange(parked_, nullptr)(ec, static_cast<int>(w)); }

  std::atomic<NodeBase*> head_{nullptr};
  std::atomic<std::uint32_t> sys_pending_{0};
  // Set by the actor before it publishes kBlocked; taken by whoever moves the head off it.
  std::move_only_function<void(error_code, int)> parked_;
  std::atomic<std::uint64_t> park_gen_{0};
};

// The typed mailbox. Sends come from any thread; everything else is the actor's own.
template <class M>
class Mailbox final : public MailboxBase {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() override { discard(head_.exchange(closed(), std::memory_order_acquire)); discard_local(); }

  // Gives the envelope back when the actor is gone.
  std::expected<void, Envelope<M>> push_user(Envelope<M> e) {
    auto* n = new UserNode<M>(std::move(e));
    if (push(n)) return {};
    Envelope<M> back = std::move(n->env);
    delete n;
    return std::unexpected(std::move(back));
  }

  // The actor's side. Moves whatever has arrived to the local queues; true when anything had.
  bool collect() {
    if (head_.load(std::memory_order_relaxed) == nullptr) return false;
    NodeBase* h = head_.exchange(nullptr, std::memory_order_acquire);
    if (h == nullptr || h == closed()) {
      if (h == closed()) head_.store(closed(), std::memory_order_relaxed);
      return false;
    }
    // The list is newest first: reverse it onto the ends of the two queues.
    NodeBase* oldest = nullptr;
    NodeBase* newest = h;
    while (h) {
      NodeBase* next = h->next;
      h->next = oldest;
      oldest = h;
      h = next;
    }
    if (!system_pending()) {
      // Only user messages (the usual case): the whole chain goes on as it is.
      if (user_.tail) user_.tail->next = oldest;
      else user_.head = oldest;
      user_.tail = newest;
      return true;
    }
    while (oldest) {
      NodeBase* next = oldest->next;
      oldest->next = nullptr;
      auto& q = oldest->system ? sys_ : user_;
      if (q.tail) q.tail->next = oldest;
      else q.head = oldest;
      q.tail = oldest;
      oldest = next;
    }
    return true;
  }

  std::optional<SystemMessage> take_system() {
    NodeBase* n = sys_.pop();
    if (!n) return std::nullopt;
    sys_pending_.fetch_sub(1, std::memory_order_relaxed);
    std::unique_ptr<SystemNode> owned(static_cast<SystemNode*>(n));
    return std::move(owned->msg);
  }

  bool user_empty() const { return user_.head == nullptr; }

  std::optional<Envelope<M>> take_user() {
    NodeBase* n = user_.pop();
    if (!n) return std::nullopt;
    std::unique_ptr<UserNode<M>> owned(static_cast<UserNode<M>*>(n));
    return std::move(owned->env);
  }

  // Waits for the next message (or the timeout, a fresh timer per wait). Call only with both
  // local queues empty. Cancellable: throws operation_aborted.
  asio::awaitable<Wake> wait(std::optional<rt::Duration> timeout) {
    int w = co_await park(std::static_pointer_cast<Mailbox>(shared_from_this()), timeout);
    if (auto t = std::exchange(timer_, nullptr)) t->cancel();
    co_return static_cast<Wake>(w);
  }

  // Not a coroutine: the initiation must not be a temporary inside a co_await expression.
  static asio::awaitable<int> park(std::shared_ptr<Mailbox> self, std::optional<rt::Duration> timeout) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, int)>(
        [self, timeout](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          self->parked_ = [h = std::move(handler)](error_code ec, int w) mutable {
            auto ex = asio::get_associated_executor(h);
            // On a worker of the same runtime this lands on its own queue (see tls_in_handler).
            auto run = [h = std::move(h), ec, w]() mutable { std::move(h)(ec, w); };
            if (tls_in_handler) tls_woke_in_handler = true;
            asio::defer(ex, std::move(run));
          };
          std::uint64_t gen = self->park_gen_.fetch_add(1, std::memory_order_relaxed) + 1;
          if (slot.is_connected()) slot.template emplace<CancelWait>(self);
          std::shared_ptr<asio::steady_timer> timer;
          if (timeout) timer = std::make_shared<asio::steady_timer>(ex, *timeout);
          self->timer_ = timer;
          NodeBase* expected = nullptr;
          if (!self->head_.compare_exchange_strong(expected, blocked(), std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
            // Something arrived meanwhile: nobody else can see the wait, finish it here.
            self->resume(error_code(), Wake::Message);
            return;
          }
          if (timer)
            timer->async_wait([self, gen](error_code ec) {
              if (ec || self->park_gen_.load(std::memory_order_relaxed) != gen) return;
              if (!self->unblock()) return;
              if (self->park_gen_.load(std::memory_order_relaxed) == gen) {
                self->resume(error_code(), Wake::Timeout);
                return;
              }
              // Late: this took over a newer wait. Hand it back, unless a message came.
              NodeBase* expected = nullptr;
              if (!self->head_.compare_exchange_strong(expected, blocked(), std::memory_order_acq_rel,
                                                       std::memory_order_relaxed))
                self->resume(error_code(), Wake::Message);
            });
        },
        asio::use_awaitable);
  }

  // The actor is gone: later sends fail, and what is queued is destroyed now.
  void close() {
    discard(head_.exchange(closed(), std::memory_order_acquire));
    discard_local();
  }

 private:
  struct Queue {
    NodeBase* head = nullptr;
    NodeBase* tail = nullptr;
    NodeBase* pop() {
      NodeBase* n = head;
      if (!n) return nullptr;
      head = n->next;
      if (!head) tail = nullptr;
      return n;
    }
  };

  // Shared: the slot may keep the handler after the wait, even after the actor is gone.
  struct CancelWait {
    std::shared_ptr<Mailbox> mb;
    void operator()(asio::cancellation_type_t t) {
      if (t != asio::cancellation_type::none && mb->unblock())
        mb->resume(asio::error::operation_aborted, Wake::Message);
    }
  };

  static void destroy(NodeBase* n) {
    if (n->system) delete static_cast<SystemNode*>(n);
    else delete static_cast<UserNode<M>*>(n);
  }
  static void discard(NodeBase* h) {
    if (h == blocked() || h == closed()) return;
    while (h) destroy(std::exchange(h, h->next));
  }
  void discard_local() {
    for (Queue* q : {&sys_, &user_})
      while (NodeBase* n = q->pop()) destroy(n);
  }

  Queue sys_, user_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace detail

}  // namespace nuvro::actor
