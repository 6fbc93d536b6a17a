#pragma once
// A memory store keeps memory items and lists the newest of one namespace.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/core/records.hpp"

namespace nuvro::knowledge {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual boost::asio::awaitable<Result<void>> put(core::MemoryItem item) const = 0;
  // At most `limit` items of `ns`, newest first. `ns` is borrowed until the awaitable completes.
  virtual boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> list(
      const core::MemoryNamespace& ns, std::size_t limit) const = 0;
};

using MemoryStoreHandle = std::shared_ptr<MemoryStore>;

// An append-only log: `put` keeps every item (the same id any number of times); `list` copies the
// items of exactly that namespace, largest `timestamp_ms` first, equal times in put order. Never
// fails; never suspends.
class InMemoryStore final : public MemoryStore {
 public:
  boost::asio::awaitable<Result<void>> put(core::MemoryItem item) const override;
  boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> list(const core::MemoryNamespace& ns,
                                                                     std::size_t limit) const override;

 private:
  std::vector<core::MemoryItem> list_now(const core::MemoryNamespace& ns, std::size_t limit) const;

  mutable std::shared_mutex lock_;
  mutable std::vector<core::MemoryItem> items_;
};

}  // namespace nuvro::knowledge
