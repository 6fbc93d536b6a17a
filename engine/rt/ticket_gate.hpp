#pragma once
// A FIFO gate whose places are taken up front: a caller takes a ticket when it makes its
// request (on the caller's thread, in call order) and enters later, from a task that may
// start in any order on any worker. Entries are granted strictly by ticket; a ticket dropped
// unused, or a wait cancelled, gives its turn up, so a request that never ran holds nobody back.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "engine/rt/detail/wake.hpp"

namespace nuvro::rt {

namespace asio = boost::asio;


class TicketGate {
 public:
  // Holds the gate until destroyed or `leave` is called; empty when default-made.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        leave();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    ~Pass() { leave(); }
    void leave() {
      if (g_) std::exchange(g_, nullptr)->advance();
    }

   private:
    friend class TicketGate;
    explicit Pass(TicketGate* g) : g_(g) {}
    TicketGate* g_ = nullptr;
  };

  // A place in the queue; dropped without entering, it gives its turn up.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : g_(std::exchange(o.g_, nullptr)), n_(o.n_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (g_) g_->give_up(n_);
    }

   private:
    friend class TicketGate;
    Ticket(TicketGate* g, std::uint64_t n) : g_(g), n_(n) {}
    TicketGate* g_;
    std::uint64_t n_;
  };

  TicketGate() = default;
  TicketGate(const TicketGate&) = delete;
  TicketGate& operator=(const TicketGate&) = delete;

  Ticket ticket() {
    std::lock_guard lk(m_);
    return Ticket(this, next_++);
  }

  // The turn at once when no ticket is out (nobody holds, waits for or is yet to enter the gate);
  // nullopt otherwise.
  std::optional<Pass> try_enter() {
    std::lock_guard lk(m_);
    if (serving_ != next_) return std::nullopt;
    ++next_;
    return Pass(this);
  }

  // Waits for the ticket's turn. Cancellable: a cancelled wait throws operation_aborted and
  // gives the turn up; a turn already granted to it passes on with the discarded Pass.
  asio::awaitable<Pass> enter(Ticket t) {
    t.g_ = nullptr;  // entering: the turn is this wait's now
    const std::uint64_t n = t.n_;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Pass)>(
        [this, n](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(m_);
          if (serving_ == n) {
            lk.unlock();
            detail_post(std::move(handler), Pass(this));
            return;
          }
          if (slot.is_connected()) slot.template emplace<CancelWait>(this, n);
          waiters_.emplace(n, Handler(std::move(handler)));
        },
        asio::use_awaitable);
  }

 private:
  using Handler = rt::detail::PendingHandler<void(error_code, Pass)>;

  template <class H>
  static void detail_post(H h, Pass p) {
    rt::detail::post_completion(std::move(h), error_code(), std::move(p));
  }

  struct CancelWait {
    TicketGate* g;
    std::uint64_t n;
    void operator()(asio::cancellation_type_t t) {
      if (t == asio::cancellation_type::none) return;
      Handler h;
      {
        std::lock_guard lk(g->m_);
        auto it = g->waiters_.find(n);
        if (it == g->waiters_.end()) return;  // granted already: its Pass passes the turn on
        h = std::move(it->second);
        g->waiters_.erase(it);
        g->given_up_.insert(n);  // still waiting, so not yet its turn
      }
      h.complete(error_code(asio::error::operation_aborted), Pass());
    }
  };

  // The holder left: the next ticket still wanted gets its turn.
  void advance() {
    Handler next;
    {
      std::lock_guard lk(m_);
      ++serving_;
      next = take_turn_locked();
    }
    if (next) next.complete(error_code(), Pass(this));
  }

  void give_up(std::uint64_t n) {
    Handler next;
    {
      std::lock_guard lk(m_);
      if (n != serving_) {
        given_up_.insert(n);
        return;
      }
      ++serving_;
      next = take_turn_locked();
    }
    if (next) next.complete(error_code(), Pass(this));
  }

  // Skips the given-up tickets; the waiter whose turn it is now, if it waits already.
  Handler take_turn_locked() {
    while (given_up_.erase(serving_)) ++serving_;
    auto it = waiters_.find(serving_);
    if (it == waiters_.end()) return {};
    Handler h = std::move(it->second);
    waiters_.erase(it);
    return h;
  }

  std::mutex m_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;
  std::map<std::uint64_t, Handler> waiters_;
};

}  // namespace nuvro::rt
