#include "engine/channel/store.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

struct SeenKey {
  std::string channel_id;
  std::string provider_msg_id;
};

// Looked up without copying either string.
struct SeenView {
  std::string_view channel_id;
  std::string_view provider_msg_id;
};

struct SeenHash {
  using is_transparent = void;
  std::size_t operator()(const SeenView& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.channel_id);
    const std::size_t b = std::hash<std::string_view>{}(k.provider_msg_id);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  std::size_t operator()(const SeenKey& k) const { return (*this)(SeenView{k.channel_id, k.provider_msg_id}); }
};

struct SeenEq {
  using is_transparent = void;
  static SeenView view(const SeenKey& k) { return {k.channel_id, k.provider_msg_id}; }
  static SeenView view(const SeenView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const SeenView x = view(a), y = view(b);
    return x.channel_id == y.channel_id && x.provider_msg_id == y.provider_msg_id;
  }
};

// A thread's messages, oldest first, with each idempotency key's oldest message. A deque:
// appending never moves the messages kept, so the index points into them.
struct ThreadLog {
  std::deque<ChannelMessage> messages;
  std::unordered_map<std::string_view, const ChannelMessage*> sent;
};

class InMemoryChannelStore final : public ChannelStore, public ChannelStoreNow {
 public:
  ChannelStoreNow* now() override { return this; }

  bool is_duplicate_now(const std::string& channel_id, const std::string& provider_msg_id) override {
    std::lock_guard lk(m_);
    return seen_.contains(SeenView{channel_id, provider_msg_id});
  }

  void put_thread_now(ThreadRecord thread) override {
    std::lock_guard lk(m_);
    std::string id = thread.id;
    threads_.insert_or_assign(std::move(id), std::move(thread));
  }

  void append_message_now(ChannelMessage message) override {
    std::lock_guard lk(m_);
    if (message.direction == Direction::Inbound && message.provider_msg_id) {
      if (auto it = threads_.find(message.thread_id); it != threads_.end())
        seen_.insert(SeenKey{it->second.channel_id, *message.provider_msg_id});
    }
    auto at = logs_.find(message.thread_id);
    if (at == logs_.end()) at = logs_.try_emplace(message.thread_id).first;
    ThreadLog& log = at->second;
    const ChannelMessage& kept = log.messages.emplace_back(std::move(message));
    if (kept.idempotency_key) log.sent.try_emplace(*kept.idempotency_key, &kept);
  }

  std::optional<std::string> find_sent_now(const std::string& thread_id, const std::string& idempotency_key) override {
    std::lock_guard lk(m_);
    auto it = logs_.find(thread_id);
    if (it == logs_.end()) return std::nullopt;
    auto key = it->second.sent.find(idempotency_key);
    return key == it->second.sent.end() ? std::nullopt : key->second->provider_msg_id;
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
    std::erase_if(seen_, [&](const SeenKey& k) { return k.channel_id == channel_id; });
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
    auto first = all.begin();
    if (limit > 0 && all.size() >= limit) first = all.end() - static_cast<std::ptrdiff_t>(limit);
    co_return std::vector<ChannelMessage>(first, all.end());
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
  std::unordered_set<SeenKey, SeenHash, SeenEq> seen_;
};

}  // namespace

ChannelStoreRef make_in_memory_store() { return std::make_shared<InMemoryChannelStore>(); }

}  // namespace nuvro::channel
