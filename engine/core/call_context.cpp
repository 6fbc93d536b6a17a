/*
 * Stores extension values as untyped pointers in a flat list searched by key address; put replaces
 * an existing entry, so a key has at most one slot and find can stop at the first match.
 */
#include "engine/core/call_context.hpp"

#include <algorithm>

namespace nuvro::core {

void Extensions::put(const void* key, std::shared_ptr<void> value) {
  if (!value) return remove(key);  // an empty slot is no slot
  for (auto& s : slots_) {
    if (s.key == key) {
      s.value = std::move(value);
      return;
    }
  }
  slots_.push_back({key, std::move(value)});
}

std::shared_ptr<void> Extensions::find(const void* key) const {
  for (const auto& s : slots_)
    if (s.key == key) return s.value;
  return nullptr;
}

void Extensions::remove(const void* key) {
  std::erase_if(slots_, [key](const Slot& s) { return s.key == key; });
}

}  // namespace nuvro::core
