#pragma once
// An actor's mailbox. User messages travel through an intrusive lock-free queue in arrival
// order: a send is one compare-and-swap on the newest end plus a link, and the actor walks
// from the oldest end one node at a time, without a lock and without reversing a list first
// (each node is touched once, and the next one is fetched while the current one is handled).
// System messages have a list of their own, which the actor takes whole before each user
// message whenever anything is on it. A state word says whether the actor waits (kBlocked):
// the send that finds it waiting wakes it, so there is one wake per idle-to-busy change, not
// per message. User nodes come from per-thread caches instead of the allocator.
#include "engine/actor/messages.hpp"
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/spin.hpp"
#include "engine/rt/time.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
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

// Sender and actor each keep their own words on their own cache lines.
inline constexpr std::size_t kLine = 64;

// Free blocks of one size, cached per thread as arrays of pointers, so a block freed on
// another core is never read before it is written (there is no free-list link to chase
// through lines that core still holds), and the next block is fetched for writing while this
// one is filled. A thread that frees more than it allocates (the receiving side) hands whole
// batches to a shared list, where an allocating thread (the sending side) picks them up: one
// lock per batch, none per block. Blocks are line-aligned: a message never straddles lines.
template <std::size_t Size>
class BlockPool {
  static constexpr std::size_t kBatch = 256;
  static constexpr std::align_val_t kAlign{kLine};
  struct Batch {
    void* blocks[kBatch];
  };

  struct Shared {
    std::mutex m;
    std::vector<std::unique_ptr<Batch>> batches;
    std::atomic<std::size_t> count{0};  // batches.size(), read without the lock
  };
  static Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: threads may exit after static destructors
    return *s;
  }

  struct Local {
    void* blocks[2 * kBatch];
    std::size_t n = 0;
    ~Local() {
      while (n) ::operator delete(blocks[--n], kAlign);
    }
  };
  static Local& local() {
    thread_local Local l;
    return l;
  }

 public:
  static void* allocate() {
    Local& l = local();
    if (l.n == 0 && shared().count.load(std::memory_order_relaxed) != 0) {
      Shared& s = shared();
      std::unique_ptr<Batch> b;
      {
        std::lock_guard lk(s.m);
        if (!s.batches.empty()) {
          b = std::move(s.batches.back());
          s.batches.pop_back();
          s.count.store(s.batches.size(), std::memory_order_relaxed);
        }
      }
      if (b) {
        std::memcpy(l.blocks, b->blocks, sizeof b->blocks);
        l.n = kBatch;
      }
    }
    if (l.n == 0) return ::operator new(Size, kAlign);
    void* p = l.blocks[--l.n];
    if (l.n) __builtin_prefetch(l.blocks[l.n - 1], 1);
    return p;
  }

  static void release(void* p) {
    Local& l = local();
    l.blocks[l.n++] = p;
    if (l.n < 2 * kBatch) return;
    // Keep one batch here, hand the other over.
    auto b = std::make_unique<Batch>();
    l.n -= kBatch;
    std::memcpy(b->blocks, l.blocks + l.n, sizeof b->blocks);
    Shared& s = shared();
    std::lock_guard lk(s.m);
    s.batches.push_back(std::move(b));
    s.count.store(s.batches.size(), std::memory_order_relaxed);
  }
};

constexpr std::size_t pool_size(std::size_t n) { return (n + kLine - 1) / kLine * kLine; }

using rt::cpu_relax;

struct SystemNode {
  SystemNode* next = nullptr;
  SystemMessage msg;
};

// A woken actor is deferred onto the waking thread's own queue, where the messages just
// written are still in its cache. tls_in_handler is true while this thread runs an actor's
// handler. The first actor such a handler wakes gets a Baton (tls_baton): once the handler
// returns, the waking actor runs the woken one right there, on its own worker and stack,
// until it suspends (or, when it has already been started from the queue, waits until it
// has), so the pair takes turns on one worker, each reading what the other wrote in the same
// cache, while idle workers take whatever else is queued. Any other sender is about to wait
// (an ask), so its target runs next on the sender's own worker.
inline thread_local bool tls_in_handler = false;
// True on a worker of the runtime that `base` belongs to: a waker on another runtime's worker
// must not wait for the woken actor, which runs elsewhere.
inline bool on_own_worker(const asio::any_io_executor& base) {
  rt::Runtime* r = rt::Runtime::current();
  return r && r->is_worker_thread() &&
         &asio::query(base, asio::execution::context) == static_cast<asio::execution_context*>(&r->context());
}

// True while this thread runs a woken actor for its waker: that one starts nobody itself.
inline thread_local bool tls_running_woken = false;

class Baton : public std::enable_shared_from_this<Baton> {
 public:
  // `resume` goes on with the woken actor; it must run on `strand`.
  Baton(asio::any_io_executor strand, std::move_only_function<void()> resume)
      : strand_(std::move(strand)), resume_(std::move(resume)) {}

  // Starts the woken actor unless that was done already: by the waking actor once its
  // handler has returned, or from the queue it was deferred to, whichever comes first. On a
  // worker of its runtime with its strand free, it runs inline and has suspended again when
  // this returns.
  void start() {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    asio::dispatch(strand_, [resume = std::move(resume_), self = shared_from_this()]() mutable {
      resume();  // returns once the actor suspends again
      self->release();
    });
  }

  bool ran() const { return state_.load(std::memory_order_acquire) == kRan; }

  // The actor whose handler woke the other one waits until that one has run (at once if it
  // has).
  static asio::awaitable<void> wait(std::shared_ptr<Baton> b) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Wait{std::move(b)},
                                                                        asio::use_awaitable);
  }

 private:
  static constexpr int kIdle = 0, kRan = 1, kWaiting = 2;

  void release() {
    if (state_.exchange(kRan, std::memory_order_acq_rel) == kWaiting) std::exchange(waker_, nullptr)();
  }

  struct Wait {
    std::shared_ptr<Baton> b;
    template <class Handler>
    void operator()(Handler h) {
      // Only the woken actor's run keeps the baton from here on; held in this frame too it
      // would form a cycle with the handler it stores.
      std::shared_ptr<Baton> baton = std::move(b);
      baton->waker_ = [h = std::move(h)]() mutable {
        auto ex = asio::get_associated_executor(h);
        rt::detail::defer_on(ex, [h = std::move(h)]() mutable { std::move(h)(); });
      };
      if (baton->state_.exchange(kWaiting, std::memory_order_acq_rel) == kRan)
        std::exchange(baton->waker_, nullptr)();
    }
  };

  asio::any_io_executor strand_;
  std::move_only_function<void()> resume_;
  std::atomic<bool> claimed_{false};
  std::atomic<int> state_{kIdle};
  std::move_only_function<void()> waker_;
};

// tls_woke_in_handler says tls_baton is set; only the flag is read for every message.
inline thread_local bool tls_woke_in_handler = false;
inline thread_local std::shared_ptr<Baton> tls_baton;

// The system side every mailbox offers, whatever its user message type.
class MailboxBase : public std::enable_shared_from_this<MailboxBase> {
 public:
  virtual ~MailboxBase() { close_system(); }

  // False when the actor is gone; the message is then destroyed.
  bool push_system(SystemMessage m) {
    auto* n = new SystemNode{nullptr, std::move(m)};
    SystemNode* h = sys_head_.load(std::memory_order_relaxed);
    for (;;) {
      if (h == sys_closed()) {
        delete n;
        return false;
      }
      n->next = h;
      if (sys_head_.compare_exchange_weak(h, n, std::memory_order_seq_cst, std::memory_order_relaxed))
        break;
    }
    wake();
    return true;
  }

  // System messages sent and not yet handled. Read by the actor before each user message:
  // the list head sits apart from what the senders of user messages keep writing.
  bool system_pending() const {
    if (sys_local_) return true;
    SystemNode* h = sys_head_.load(std::memory_order_relaxed);
    return h != nullptr && h != sys_closed();
  }

  // The oldest system message not yet handled.
  std::optional<SystemMessage> take_system() {
    if (!sys_local_) {
      SystemNode* h = sys_head_.load(std::memory_order_relaxed);
      if (h == nullptr || h == sys_closed()) return std::nullopt;
      h = sys_head_.exchange(nullptr, std::memory_order_acquire);
      // Newest first: reverse it.
      while (h) {
        SystemNode* next = h->next;
        h->next = sys_local_;
        sys_local_ = h;
        h = next;
      }
    }
    std::unique_ptr<SystemNode> owned(std::exchange(sys_local_, sys_local_->next));
    return std::move(owned->msg);
  }

  enum class Wake : int { Message = 0, Timeout = 1 };

 protected:
  static constexpr std::uint32_t kRunning = 0, kBlocked = 1, kClosed = 2;
  static SystemNode* sys_closed() { return reinterpret_cast<SystemNode*>(std::uintptr_t{1}); }

  // After a push: the push that finds the actor waiting wakes it.
  void wake() {
    if (state_.load(std::memory_order_seq_cst) == kBlocked && unblock())
      resume(error_code(), Wake::Message);
  }

  // Takes over the wait from the kBlocked state; the caller then completes it.
  bool unblock() {
    std::uint32_t expected = kBlocked;
    return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }

  void resume(error_code ec, Wake w) { std::exchange(parked_, nullptr)(ec, static_cast<int>(w)); }

  // Later system sends fail; what is queued is destroyed.
  void close_system() {
    SystemNode* h = sys_head_.exchange(sys_closed(), std::memory_order_acquire);
    if (h == sys_closed()) return;
    while (h) delete std::exchange(h, h->next);
    while (sys_local_) delete std::exchange(sys_local_, sys_local_->next);
  }

  // Read by every sender, written only when the actor parks or wakes.
  alignas(kLine) std::atomic<std::uint32_t> state_{kRunning};
  std::atomic<SystemNode*> sys_head_{nullptr};
  // The actor's own.
  alignas(kLine) SystemNode* sys_local_ = nullptr;  // taken, oldest first
  // Set by the actor before it publishes kBlocked; taken by whoever moves the state off it.
  std::move_only_function<void(error_code, int)> parked_;
  std::atomic<std::uint64_t> park_gen_{0};
};

// The typed mailbox. Sends come from any thread; everything else is the actor's own.
template <class M>
class Mailbox final : public MailboxBase {
  // The envelope lives from the push until the actor takes it; the node stays behind as the
  // queue's oldest end (empty) until the actor takes the next one.
  struct Node {
    std::atomic<Node*> next{nullptr};
    union {
      Envelope<M> env;
    };
    Node() {}
    ~Node() {}
  };
  static constexpr bool kPooled = alignof(Node) <= kLine;
  using Pool = BlockPool<pool_size(sizeof(Node))>;
  static constexpr std::uintptr_t kClosedBit = 1;

  static Node* make_node() {
    void* p = kPooled ? Pool::allocate() : ::operator new(sizeof(Node), std::align_val_t(alignof(Node)));
    return ::new (p) Node;
  }
  static void free_node(Node* n) {
    n->~Node();
    if constexpr (kPooled) Pool::release(n);
    else ::operator delete(n, std::align_val_t(alignof(Node)));
  }
  static Node* node_of(std::uintptr_t h) { return reinterpret_cast<Node*>(h & ~kClosedBit); }

 public:
  Mailbox() {
    Node* empty = make_node();
    tail_ = empty;
    head_.store(reinterpret_cast<std::uintptr_t>(empty), std::memory_order_relaxed);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() override { close(); }

  // False when the actor is gone: the message is then destroyed here (its reply channel
  // closes for an asker), and `refused_from` gets the path of its sender, if it said.
  bool push_user(M&& msg, std::optional<ActorRef<M>>&& sender, std::optional<ActorPath>& refused_from) {
    Node* n = make_node();
    ::new (static_cast<void*>(&n->env)) Envelope<M>{std::move(msg), std::move(sender)};
    std::uintptr_t h = head_.load(std::memory_order_relaxed);
    for (;;) {
      if (h & kClosedBit) {
        if (n->env.sender) refused_from = n->env.sender->path();
        std::destroy_at(&n->env);
        free_node(n);
        return false;
      }
      if (head_.compare_exchange_weak(h, reinterpret_cast<std::uintptr_t>(n), std::memory_order_seq_cst,
                                      std::memory_order_relaxed))
        break;
    }
    // Until this link the actor sees the queue as busy but cannot step past the old end.
    node_of(h)->next.store(n, std::memory_order_release);
    wake();
    return true;
  }

  bool user_empty() const { return !tail_ || node_of(head_.load(std::memory_order_acquire)) == tail_; }

  // The oldest user message, handled where it lies: the envelope is destroyed with this,
  // which must go before the next take_user().
  class Taken {
   public:
    explicit Taken(Envelope<M>* e = nullptr) : env_(e) {}
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
      if (env_) std::destroy_at(env_);
    }
    explicit operator bool() const { return env_ != nullptr; }
    Envelope<M>* operator->() const { return env_; }

   private:
    Envelope<M>* env_;
  };

  // The actor's side: the oldest user message, if any.
  Taken take_user() {
    Node* t = tail_;
    if (!t) return Taken();
    Node* n = t->next.load(std::memory_order_acquire);
    if (!n) {
      if (node_of(head_.load(std::memory_order_acquire)) == t) return Taken();
      n = await_link(t);
    }
    tail_ = n;
    free_node(t);
    look_ahead(t, n);
    return Taken(&n->env);
  }

  // Waits for the next message (or the timeout, a fresh timer per wait): co_await the result
  // of wait(), then give what it gave to woke(). Call only with nothing queued. Cancellable:
  // throws operation_aborted. `base` is the runtime's own executor, under the actor's strand.
  // Not a coroutine, so that a wait costs the actor no frame of its own.
  asio::awaitable<int> wait(std::optional<rt::Duration> timeout, const asio::any_io_executor& base) {
    return park(std::static_pointer_cast<Mailbox>(shared_from_this()), timeout, base);
  }
  Wake woke(int w) {
    if (auto t = std::exchange(timer_, nullptr)) t->cancel();
    return static_cast<Wake>(w);
  }

  // Not a coroutine: the initiation must not be a temporary inside a co_await expression.
  static asio::awaitable<int> park(std::shared_ptr<Mailbox> self, std::optional<rt::Duration> timeout,
                                   asio::any_io_executor base) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, int)>(
        [self, timeout, base = std::move(base)](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          self->parked_ = [h = std::move(handler), base](error_code ec, int w) mutable {
            auto ex = asio::get_associated_executor(h);
            auto resume = [h = std::move(h), ec, w]() mutable { std::move(h)(ec, w); };
            // On a worker of the same runtime this lands on its own queue (see tls_in_handler).
            if (tls_in_handler && !tls_woke_in_handler && on_own_worker(base)) {
              auto baton = std::make_shared<Baton>(ex, std::move(resume));
              tls_baton = baton;
              tls_woke_in_handler = true;
              // Not onto the strand: the waker must find it free to run the actor inline.
              rt::detail::defer_on(base, [baton = std::move(baton)] { baton->start(); });
              return;
            }
            rt::detail::defer_on(ex, std::move(resume));
          };
          std::uint64_t gen = self->park_gen_.fetch_add(1, std::memory_order_relaxed) + 1;
          if (slot.is_connected()) slot.template emplace<CancelWait>(self);
          std::shared_ptr<asio::steady_timer> timer;
          if (timeout) timer = std::make_shared<asio::steady_timer>(ex, *timeout);
          self->timer_ = timer;
          if (!self->block()) {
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
              if (!self->block()) self->resume(error_code(), Wake::Message);
            });
        },
        asio::use_awaitable);
  }

  // The actor is gone: later sends fail, and what is queued is destroyed now.
  void close() {
    if (!tail_) return;
    std::uintptr_t h = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(h, h | kClosedBit, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
    Node* last = node_of(h);
    Node* n = std::exchange(tail_, nullptr);
    ahead_ = nullptr;
    // n is the empty oldest end; every node after it holds an envelope.
    for (;;) {
      Node* next = n == last ? nullptr : await_link(n);
      free_node(n);
      if (!next) break;
      std::destroy_at(&next->env);
      n = next;
    }
    close_system();
    state_.store(kClosed, std::memory_order_release);
  }

 private:
  // A sender has taken the newest end but not linked its node yet; it is a few instructions
  // from doing so.
  static Node* await_link(Node* t) {
    for (unsigned spins = 0;; ++spins) {
      if (Node* n = t->next.load(std::memory_order_acquire)) return n;
      if (spins < 128) cpu_relax();
      else std::this_thread::yield();
    }
  }

  // The nodes were written on the senders' cores, and each is found only through the one
  // before it: keep fetching a few nodes ahead of the one taken, so their transfers overlap.
  static constexpr unsigned kAhead = 8;
  void look_ahead(Node* gone, Node* taken) {
    if (ahead_ == gone || !ahead_) {
      ahead_ = taken;
      ahead_dist_ = 0;
    } else {
      --ahead_dist_;
    }
    while (ahead_dist_ < kAhead) {
      Node* next = ahead_->next.load(std::memory_order_acquire);
      if (!next) break;
      __builtin_prefetch(next, 1);
      ahead_ = next;
      ++ahead_dist_;
    }
  }

  // Publishes the wait. False when something arrived meanwhile and this took the wait back:
  // the caller then completes it itself.
  bool block() {
    state_.store(kBlocked, std::memory_order_seq_cst);
    SystemNode* sys = sys_head_.load(std::memory_order_seq_cst);
    bool queued = (sys != nullptr && sys != sys_closed()) ||
                  node_of(head_.load(std::memory_order_seq_cst)) != tail_;
    if (!queued) return true;
    return !unblock();
  }

  // Shared: the slot may keep the handler after the wait, even after the actor is gone.
  struct CancelWait {
    std::shared_ptr<Mailbox> mb;
    void operator()(asio::cancellation_type_t t) {
      if (t != asio::cancellation_type::none && mb->unblock())
        mb->resume(asio::error::operation_aborted, Wake::Message);
    }
  };

  // Written by every sender.
  alignas(kLine) std::atomic<std::uintptr_t> head_{0};
  // The actor's own.
  alignas(kLine) Node* tail_ = nullptr;
  Node* ahead_ = nullptr;  // ahead_dist_ nodes after tail_, or nullptr
  unsigned ahead_dist_ = 0;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace detail

}  // namespace nuvro::actor
