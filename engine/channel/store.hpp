#pragma once
// Where a channel harness keeps channel records, threads, messages and the inbound provider
// message ids already seen per channel. Every operation gives copies; records handed in are
// copied (a thread's target is shared).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/channel/error.hpp"
#include "engine/channel/records.hpp"

namespace nuvro::channel {

// The answers of a store whose operations never wait, given on the calling thread: the
// harness's per-message steps use them to skip an operation (a coroutine frame) per step.
class ChannelStoreNow {
 public:
  virtual ~ChannelStoreNow() = default;
  virtual bool is_duplicate_now(const std::string& channel_id, const std::string& provider_msg_id) = 0;
  virtual void put_thread_now(ThreadRecord thread) = 0;
  virtual void append_message_now(ChannelMessage message) = 0;
  virtual std::optional<std::string> find_sent_now(const std::string& thread_id,
                                                   const std::string& idempotency_key) = 0;
  // The stored record's capabilities, none without a record.
  virtual std::optional<ChannelCapabilities> capabilities_now(const std::string& channel_id) = 0;
};

class ChannelStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<ChannelResult<T>>;

  virtual ~ChannelStore() = default;
  virtual Op<void> put_channel(ChannelRecord record) = 0;
  virtual Op<std::optional<ChannelRecord>> get_channel(std::string channel_id) = 0;
  // Sorted by id.
  virtual Op<std::vector<ChannelRecord>> list_channels() = 0;
  // The record, the channel's threads and their messages, and its seen ids, in one step.
  virtual Op<void> remove_channel(std::string channel_id) = 0;
  virtual Op<void> put_thread(ThreadRecord thread) = 0;
  virtual Op<std::optional<ThreadRecord>> get_thread(std::string thread_id) = 0;
  // The channel's threads, sorted by id.
  virtual Op<std::vector<ThreadSummary>> list_threads(std::string channel_id) = 0;
  // The thread and its messages; the ids seen on it stay seen.
  virtual Op<void> remove_thread(std::string thread_id) = 0;
  // Appends the message to its thread's list (kept even without a stored thread). An inbound
  // message with a provider id on a stored thread marks (channel, provider id) seen, in the
  // same step.
  virtual Op<void> append_message(ChannelMessage message) = 0;
  // Oldest first; with 0 < limit <= count only the newest `limit`.
  virtual Op<std::vector<ChannelMessage>> list_messages(std::string thread_id, std::uint64_t limit) = 0;
  // The provider id of the oldest message stored under the key (none when that one has none).
  virtual Op<std::optional<std::string>> find_sent(std::string thread_id, std::string idempotency_key) = 0;
  virtual Op<bool> is_duplicate(std::string channel_id, std::string provider_msg_id) = 0;
  // The same store answering in place, when none of its operations waits; null otherwise.
  virtual ChannelStoreNow* now() { return nullptr; }
};

using ChannelStoreRef = std::shared_ptr<ChannelStore>;

// In memory behind one reader-writer lock, unbounded and never expiring; no operation fails
// or waits, so each finishes at its first resumption.
ChannelStoreRef make_in_memory_store();

}  // namespace nuvro::channel
