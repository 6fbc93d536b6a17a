#pragma once
// The next value of a broadcast subscription for readers that do not care what they missed:
// a lag is skipped silently and the read goes on with the oldest value still kept; nullopt once
// the channel is closed. Cancellable like Receiver::recv.
#include <optional>
#include <utility>

#include "engine/rt/broadcast.hpp"

namespace nuvro::rt::broadcast {

template <class T>
asio::awaitable<std::optional<T>> next_skipping_lag(Receiver<T>& rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r) co_return std::optional<T>(std::move(*r));
    if (r.error().kind == RecvError::Kind::Closed) co_return std::nullopt;
  }
}

// What next_skipping_lag would give without waiting: a value kept, or an empty inner optional
// once the channel is closed; nullopt while there is nothing new.
template <class T>
std::optional<std::optional<T>> try_next_skipping_lag(Receiver<T>& rx) {
  std::optional<std::optional<T>> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      out.emplace(std::move(*r));
      return out;
    }
    switch (r.error().kind) {
      case TryRecvError::Kind::Lagged: continue;
      case TryRecvError::Kind::Closed: out.emplace(); return out;
      case TryRecvError::Kind::Empty: return out;
    }
  }
}

}  // namespace nuvro::rt::broadcast
