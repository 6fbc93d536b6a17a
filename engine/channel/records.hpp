#pragma once
// The records the channel libraries pass around and keep: channel kind and capabilities, the
// stored channel, threads with their bounded history, stored messages, the messages exchanged
// with providers and the send receipt; their dictionary forms; the capability check.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/agent/callable.hpp"
#include "engine/base/json.hpp"
#include "engine/base/utc_time.hpp"
#include "engine/channel/content.hpp"
#include "engine/channel/error.hpp"

namespace nuvro::channel {

struct ChannelKind {
  enum class Tag : std::uint8_t { WhatsApp, Signal, Discord, Memory, Custom };
  Tag tag = Tag::Memory;
  std::string custom_name;  // for Custom only

  static ChannelKind memory() { return {Tag::Memory, {}}; }
  static ChannelKind custom(std::string name) { return {Tag::Custom, std::move(name)}; }
  bool operator==(const ChannelKind&) const = default;
};

// Writes the kind under `key`: "whats_app", "signal", "discord", "memory", {"custom": name}.
Result<void> json_field_channel_provider(Json& obj, std::string_view key, const ChannelKind& kind);

struct ChannelCapabilities {
  bool text = false;
  bool attachments = false;
  bool voice = false;
  bool reactions = false;
  bool typing = false;
  bool threads_native = false;

  static ChannelCapabilities text_only() { return {.text = true}; }
  Json to_json() const;
  bool operator==(const ChannelCapabilities&) const = default;
};

// Fails with CapabilityDisabled "text" or "attachments" for the first part the channel cannot
// carry; parts of a mixed content are checked in order, to any depth.
ChannelResult<void> check_capabilities(const MessageContent& content, const ChannelCapabilities& caps);

struct ChannelRecord {
  std::string id;
  std::optional<std::string> description;
  ChannelKind kind;
  Json config;  // provider settings, kept as given
  ChannelCapabilities capabilities;

  // capabilities, config, description (when set), id, kind.
  Json to_json() const;
};

// The thread id of a peer on a channel: channel id, "#", peer, nothing escaped.
std::string thread_id_of(std::string_view channel_id, std::string_view peer);

struct InboundMessage;

// What answers a harness target's inbound messages beside its callable.
class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  virtual boost::asio::awaitable<ChannelResult<void>> apply(InboundMessage message) = 0;
  virtual bool ready() const = 0;
  virtual std::optional<MessageContent> to_reply(const Json& output) const = 0;
};

// What a thread is bound to: a callable, or a callable paired with a channel adapter. Copies
// share both.
struct ThreadTarget {
  enum class Kind : std::uint8_t { Callable, Harness };
  Kind kind = Kind::Callable;
  agent::CallableRef callable;
  std::shared_ptr<ChannelAdapter> adapter;  // Harness only

  static ThreadTarget of_callable(agent::CallableRef c) { return {Kind::Callable, std::move(c), nullptr}; }
  static ThreadTarget of_harness(agent::CallableRef c, std::shared_ptr<ChannelAdapter> a) {
    return {Kind::Harness, std::move(c), std::move(a)};
  }
  // "callable" or "harness".
  std::string_view kind_text() const;
  // The callable's label ("" without one).
  std::string_view label() const;
};

struct HistoryEntry {
  static constexpr std::uint8_t kInbound = 1;
  static constexpr std::uint8_t kReply = 2;
  std::string text;
  std::uint8_t role = kInbound;
  bool operator==(const HistoryEntry&) const = default;
};

struct ThreadSummary {
  std::string id;
  std::string channel;
  std::string peer;
  std::string target_kind;
  std::size_t history_len = 0;

  // channel, history_len, id, peer, target_kind.
  Json to_json() const;
  bool operator==(const ThreadSummary&) const = default;
};

struct ThreadRecord {
  static constexpr std::uint64_t kDefaultMaxHistory = 200;

  std::string id;
  std::string channel_id;
  std::string peer;
  std::deque<HistoryEntry> history;  // oldest first; the bound drops from the front
  std::uint64_t max_history = kDefaultMaxHistory;  // 0: unbounded
  std::uint8_t option = 0;
  ThreadTarget target;

  // Empty history, max_history 200, option 0.
  static ThreadRecord make(std::string channel_id, std::string peer, ThreadTarget target);
  // Appends the content's text; beyond max_history (when not 0) only the newest entries stay.
  void push_history(const MessageContent& content, std::uint8_t role);
  ThreadSummary summary() const;
};

enum class Direction : std::uint8_t { Inbound, Outbound };
std::string_view direction_text(Direction d);

struct ChannelMessage {
  std::string thread_id;
  std::string id;
  Direction direction = Direction::Inbound;
  std::optional<std::string> provider_msg_id;
  std::optional<std::string> idempotency_key;
  UtcDateTime at;
  MessageContent content;

  // A fresh version-4 UUID as id, the time now as `at`.
  static ChannelMessage make(std::string thread_id, Direction direction, MessageContent content,
                             std::optional<std::string> provider_msg_id,
                             std::optional<std::string> idempotency_key);
  // at, content, direction, id, idempotency_key?, provider_msg_id?, thread_id.
  Json to_json() const;
};

struct InboundMessage {
  std::string channel_id;
  std::string thread_id;
  std::string peer;
  std::string provider_msg_id;
  MessageContent content;
  Json raw;  // null when the provider gives none
  UtcDateTime at;
};

struct OutboundMessage {
  std::string channel_id;
  std::string thread_id;
  std::string peer;
  std::string idempotency_key;
  std::optional<std::string> reply_to;
  MessageContent content;
};

struct SendReceipt {
  std::string provider_msg_id;
  UtcDateTime sent_at;
};

}  // namespace nuvro::channel
