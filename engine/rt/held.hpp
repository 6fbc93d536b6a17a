#pragma once
// An item taken from a stream with the stream's read turn still held, for a caller that may yet
// fail to hand it on (a Python awaitable cancelled after the item came): what it puts in `back`
// before the turn goes is what the stream's next read gives, so nothing is lost and the order
// holds.
#include <memory>
#include <optional>

namespace nuvro::rt {

template <class T, class Turn>
struct Held {
  // Declared first, so destroyed last: `back` may hold the last reference to what owns the turn.
  std::shared_ptr<std::optional<T>> back;
  Turn turn;
  std::optional<T> item;  // nullopt: the stream's end
};

}  // namespace nuvro::rt
