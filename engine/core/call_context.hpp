#pragma once
// The context of one callable or retriever invocation: on whose behalf it runs, what it may
// spend, its trace labels and typed values that engine components attach to it. Owned by the
// invocation and copied when handed on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/budget.hpp"

namespace nuvro::core {

// The key of one extension slot, holding values of type T. Declare one static object per slot;
// its address is the key, so two slots never collide whatever their names.
//
//   inline constexpr ExtensionKey<EventBus> kEventBusSlot{"event_bus"};
//   ctx.extensions.set(kEventBusSlot, bus);
//   std::shared_ptr<EventBus> b = ctx.extensions.get(kEventBusSlot);
template <class T>
struct ExtensionKey {
  const char* name;  // for diagnostics only
};

// Typed values attached to a context. Copies of a context share the values (the pointers are
// copied, not what they point to).
class Extensions {
 public:
  template <class T>
  void set(const ExtensionKey<T>& key, std::type_identity_t<std::shared_ptr<T>> value) {
    put(&key, std::static_pointer_cast<void>(std::move(value)));
  }
  // The value in the slot, or null when the slot is empty.
  template <class T>
  std::shared_ptr<T> get(const ExtensionKey<T>& key) const {
    return std::static_pointer_cast<T>(find(&key));
  }
  template <class T>
  bool contains(const ExtensionKey<T>& key) const { return find(&key) != nullptr; }
  template <class T>
  void erase(const ExtensionKey<T>& key) { remove(&key); }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    const void* key;
    std::shared_ptr<void> value;
  };
  void put(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> find(const void* key) const;
  void remove(const void* key);

  std::vector<Slot> slots_;  // few slots: a linear search beats a map
};

inline constexpr std::uint32_t kDefaultContextTokens = 1000000;
inline constexpr std::uint64_t kDefaultContextTimeMs = 3600000;
inline constexpr std::uint64_t kDefaultContextMoneyMicroUsd = 1000000000;
inline constexpr std::uint32_t kDefaultContextIterations = 1000;

struct CallContext {
  std::optional<std::string> agent_id;
  TokenBudget tokens{kDefaultContextTokens};
  TimeBudget time{kDefaultContextTimeMs};
  MoneyBudget money{kDefaultContextMoneyMicroUsd};
  IterationBudget iterations{kDefaultContextIterations};
  std::vector<std::string> trace;
  Extensions extensions;
};

}  // namespace nuvro::core
