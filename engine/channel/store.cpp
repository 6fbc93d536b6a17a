#include "engine/channel/store.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvro::channel {

namespace {

// The inbound task and the outbound workers each take the lock a few times per message, for a
// few map operations: a waiter spins briefly, then yields, instead of sleeping in the kernel as
// a reader-writer lock's waiter does (its sleep and wake-up cost more than the work guarded).
class SpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < kSpins) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 128;
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> held_{false};
};

// An index for lookups that mostly miss (a fresh provider id, a fresh idempotency key): open
// addressing over one array of (hash, entry) slots, so a miss reads one slot instead of walking
// list nodes. Entries are only added; the index goes whole with what it indexes.
template <class Entry>
class FlatIndex {
 public:
  template <class Matches>
  const Entry* find(std::uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return nullptr;
    hash = mark(hash);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == hash && matches(s.entry)) return &s.entry;
    }
  }
  // Adds an entry the caller found absent.
  void add(std::uint64_t hash, Entry entry) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(mark(hash), std::move(entry));
    ++size_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    Entry entry{};
  };
  static std::uint64_t mark(std::uint64_t hash) { return hash == 0 ? 1 : hash; }
  std::size_t mask() const { return slots_.size() - 1; }
  void place(std::uint64_t hash, Entry&& entry) {
    std::size_t i = hash & mask();
    while (slots_[i].hash != 0) i = (i + 1) & mask();
    slots_[i].hash = hash;
    slots_[i].entry = std::move(entry);
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (Slot& s : old)
      if (s.hash != 0) place(s.hash, std::move(s.entry));
  }
  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::size_t size_ = 0;
};

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A channel's seen provider ids.
using SeenIds = FlatIndex<std::string>;

// Values kept in blocks: appending never moves a kept one (so an index may point into them),
// and one allocation holds many (a deque gives a value this size a block of its own). Blocks
// double from kFirst up to N values, so a short list stays small.
template <class T, std::size_t N = 64>
class BlockList {
  static constexpr std::size_t kFirst = 4;
  static_assert(N >= kFirst && N % kFirst == 0 && std::has_single_bit(N / kFirst));
  static constexpr std::size_t kDoublings = std::bit_width(N / kFirst) - 1;
  static constexpr std::size_t kBeforeFull = kFirst * ((std::size_t{1} << kDoublings) - 1);

 public:
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(at(i));
    std::allocator<T> alloc;
    for (std::size_t b = 0; b < blocks_.size(); ++b) alloc.deallocate(blocks_[b], capacity_of(b));
  }

  const T& emplace_back(T&& value) {
    const auto [block, offset] = place_of(size_);
    // Raw storage: each slot is constructed when it is taken.
    if (block == blocks_.size()) {
      blocks_.reserve(block + 1);
      blocks_.push_back(std::allocator<T>().allocate(capacity_of(block)));
    }
    T* slot = std::construct_at(blocks_[block] + offset, std::move(value));
    ++size_;
    return *slot;
  }
  std::size_t size() const { return size_; }
  const T& operator[](std::size_t i) const { return *at(i); }

 private:
  static std::size_t capacity_of(std::size_t block) {
    return block < kDoublings ? kFirst << block : N;
  }
  // The block holding value i, and its place there.
  static std::pair<std::size_t, std::size_t> place_of(std::size_t i) {
    if (i < kBeforeFull) {
      const std::size_t block = std::bit_width(i / kFirst + 1) - 1;
      return {block, i - kFirst * ((std::size_t{1} << block) - 1)};
    }
    return {kDoublings + (i - kBeforeFull) / N, (i - kBeforeFull) % N};
  }
  T* at(std::size_t i) const {
    const auto [block, offset] = place_of(i);
    return blocks_[block] + offset;
  }
  std::vector<T*> blocks_;
  std::size_t size_ = 0;
};

// A thread's messages, oldest first, with each idempotency key's oldest message.
struct ThreadLog {
  BlockList<ChannelMessage> messages;
  FlatIndex<const ChannelMessage*> sent;

  const ChannelMessage* sent_under(std::string_view key) const {
    const ChannelMessage* const* found =
        sent.find(text_hash(key), [&](const ChannelMessage* m) { return *m->idempotency_key == key; });
    return found ? *found : nullptr;
  }
};

class InMemoryChannelStore final : public ChannelStore, public ChannelStoreNow {
 public:
  ChannelStoreNow* now() override { return this; }

  bool is_duplicate_now(const std::string& channel_id, const std::string& provider_msg_id) override {
    std::lock_guard lk(m_);
    auto it = seen_.find(channel_id);
    return it != seen_.end() &&
           it->second.find(text_hash(provider_msg_id), [&](const std::string& id) { return id == provider_msg_id; });
  }

  void put_thread_now(ThreadRecord thread) override {
    std::lock_guard lk(m_);
    std::string id = thread.id;
    threads_.insert_or_assign(std::move(id), std::move(thread));
  }

  void append_message_now(ChannelMessage message) override {
    std::lock_guard lk(m_);
    if (message.direction == Direction::Inbound && message.provider_msg_id) {
      if (auto it = threads_.find(message.thread_id); it != threads_.end()) {
        SeenIds& ids = seen_[it->second.channel_id];
        const std::string& id = *message.provider_msg_id;
        const std::uint64_t hash = text_hash(id);
        if (!ids.find(hash, [&](const std::string& seen) { return seen == id; })) ids.add(hash, id);
      }
    }
    auto at = logs_.find(message.thread_id);
    if (at == logs_.end()) at = logs_.try_emplace(message.thread_id).first;
    ThreadLog& log = at->second;
    const ChannelMessage& kept = log.messages.emplace_back(std::move(message));
    if (kept.idempotency_key && !log.sent_under(*kept.idempotency_key))
      log.sent.add(text_hash(*kept.idempotency_key), &kept);
  }

  std::optional<std::string> find_sent_now(const std::string& thread_id, const std::string& idempotency_key) override {
    std::lock_guard lk(m_);
    auto it = logs_.find(thread_id);
    if (it == logs_.end()) return std::nullopt;
    const ChannelMessage* sent = it->second.sent_under(idempotency_key);
    return sent ? sent->provider_msg_id : std::nullopt;
  }

  std::optional<ChannelCapabilities> capabilities_now(const std::string& channel_id) override {
    std::lock_guard lk(m_);
    auto it = channels_.find(channel_id);
    if (it == channels_.end()) return std::nullopt;
    return it->second.capabilities;
  }

  Op<void> put_channel(ChannelRecord record) override {
    std::lock_guard lk(m_);
    std::string id = record.id;
    channels_.insert_or_assign(std::move(id), std::move(record));
    co_return ChannelResult<void>{};
  }

  Op<std::optional<ChannelRecord>> get_channel(std::string channel_id) override {
    std::lock_guard lk(m_);
    auto it = channels_.find(channel_id);
    co_return it == channels_.end() ? std::nullopt : std::optional<ChannelRecord>(it->second);
  }

  Op<std::vector<ChannelRecord>> list_channels() override {
    std::vector<ChannelRecord> out;
    {
      std::lock_guard lk(m_);
      out.reserve(channels_.size());
      for (const auto& [id, rec] : channels_) out.push_back(rec);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    co_return out;
  }

  Op<void> remove_channel(std::string channel_id) override {
    std::lock_guard lk(m_);
    channels_.erase(channel_id);
    std::vector<std::string> ids;
    for (const auto& [id, t] : threads_)
      if (t.channel_id == channel_id) ids.push_back(id);
    for (const auto& id : ids) {
      threads_.erase(id);
      logs_.erase(id);
    }
    seen_.erase(channel_id);
    co_return ChannelResult<void>{};
  }

  Op<void> put_thread(ThreadRecord thread) override {
    put_thread_now(std::move(thread));
    co_return ChannelResult<void>{};
  }

  Op<std::optional<ThreadRecord>> get_thread(std::string thread_id) override {
    std::lock_guard lk(m_);
    auto it = threads_.find(thread_id);
    co_return it == threads_.end() ? std::nullopt : std::optional<ThreadRecord>(it->second);
  }

  Op<std::vector<ThreadSummary>> list_threads(std::string channel_id) override {
    std::vector<ThreadSummary> out;
    {
      std::lock_guard lk(m_);
      for (const auto& [id, t] : threads_)
        if (t.channel_id == channel_id) out.push_back(t.summary());
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    co_return out;
  }

  Op<void> remove_thread(std::string thread_id) override {
    std::lock_guard lk(m_);
    threads_.erase(thread_id);
    logs_.erase(thread_id);
    co_return ChannelResult<void>{};
  }

  Op<void> append_message(ChannelMessage message) override {
    append_message_now(std::move(message));
    co_return ChannelResult<void>{};
  }

  Op<std::vector<ChannelMessage>> list_messages(std::string thread_id, std::uint64_t limit) override {
    std::lock_guard lk(m_);
    auto it = logs_.find(thread_id);
    if (it == logs_.end()) co_return std::vector<ChannelMessage>{};
    const auto& all = it->second.messages;
    std::size_t first = 0;
    if (limit > 0 && all.size() >= limit) first = all.size() - static_cast<std::size_t>(limit);
    std::vector<ChannelMessage> out;
    out.reserve(all.size() - first);
    for (std::size_t i = first; i < all.size(); ++i) out.push_back(all[i]);
    co_return out;
  }

  Op<std::optional<std::string>> find_sent(std::string thread_id, std::string idempotency_key) override {
    co_return find_sent_now(thread_id, idempotency_key);
  }

  Op<bool> is_duplicate(std::string channel_id, std::string provider_msg_id) override {
    co_return is_duplicate_now(channel_id, provider_msg_id);
  }

 private:
  SpinLock m_;
  std::unordered_map<std::string, ChannelRecord> channels_;
  std::unordered_map<std::string, ThreadRecord> threads_;
  std::unordered_map<std::string, ThreadLog> logs_;
  std::unordered_map<std::string, SeenIds> seen_;  // by channel id
};

}  // namespace

ChannelStoreRef make_in_memory_store() { return std::make_shared<InMemoryChannelStore>(); }

}  // namespace nuvro::channel
