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

}  // namespace nuvro::rt::broadcast
