/*
 * Builds the channel layer's records and turns them into JSON objects. A thread starts in
 * ThreadRecord::make, collects text through push_history and is exposed as JSON only through its
 * summary, while a stored channel nests its kind and capabilities in its own object.
 * check_capabilities stands apart from these and tests content against a channel's flags. Nothing
 * here locks, so callers sharing a ThreadRecord between threads must serialise access to it.
 */
#include "engine/channel/records.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/record_writer.hpp"

namespace nuvro::channel {

Result<void> json_field_channel_provider(Json& obj, std::string_view key, const ChannelKind& kind) {
  // Indexed by the tag's numeric value, so the order must follow ChannelKind::Tag: Discord is 2
  // and gives "discord". Custom, value 4, lies past the end and has to return before the lookup.
  static constexpr std::string_view kNames[] = {"whats_app", "signal", "discord", "memory"};
  if (kind.tag == ChannelKind::Tag::Custom) return json_field_value(obj, key, Json{{"custom", kind.custom_name}});
  return json_field_str(obj, key, kNames[static_cast<std::size_t>(kind.tag)]);
}

Json ChannelCapabilities::to_json() const {
  Json o = record_begin();
  (void)json_field_bool(o, "text", text);
  (void)json_field_bool(o, "attachments", attachments);
  (void)json_field_bool(o, "voice", voice);
  (void)json_field_bool(o, "reactions", reactions);
  (void)json_field_bool(o, "typing", typing);
  (void)json_field_bool(o, "threads_native", threads_native);
  return o;
}

// Recurses into mixed content and stops at the first refusal. With text_only, a mix of a text and
// a nested mix holding an attachment passes the text, then fails with "attachments". An empty mix
// passes, and the voice, reactions, typing and threads_native flags are not consulted.
ChannelResult<void> check_capabilities(const MessageContent& content, const ChannelCapabilities& caps) {
  switch (content.kind()) {
    case MessageContent::Kind::Text:
      if (!caps.text) return fail(ChannelError::capability_disabled("text"));
      return {};
    case MessageContent::Kind::Attachment:
      if (!caps.attachments) return fail(ChannelError::capability_disabled("attachments"));
      return {};
    case MessageContent::Kind::Mixed:
      for (const auto& part : std::get<MessageContent::Mixed>(content.value()).parts)
        if (auto r = check_capabilities(part, caps); !r) return r;
      return {};
  }
  return {};
}

Json ChannelRecord::to_json() const {
  Json o = record_begin();
  (void)json_field_str(o, "id", id);
  // An unset description leaves the key out instead of writing null.
  if (description) (void)json_field_opt_str(o, "description", *description);
  (void)json_field_channel_provider(o, "kind", kind);
  (void)json_field_value(o, "config", config);
  (void)json_field_value(o, "capabilities", capabilities.to_json());
  return o;
}

std::string thread_id_of(std::string_view channel_id, std::string_view peer) {
  std::string id;
  id.reserve(channel_id.size() + 1 + peer.size());
  id += channel_id;
  id += '#';
  id += peer;
  return id;
}

std::string_view ThreadTarget::kind_text() const { return kind == Kind::Harness ? "harness" : "callable"; }

std::string_view ThreadTarget::label() const { return callable ? callable->label() : std::string_view(); }

Json ThreadSummary::to_json() const {
  Json o = record_begin();
  (void)json_field_str(o, "id", id);
  (void)json_field_str(o, "channel", channel);
  (void)json_field_peer(o, peer);
  (void)json_field_str(o, "target_kind", target_kind);
  (void)json_field_usize(o, "history_len", history_len);
  return o;
}

ThreadRecord ThreadRecord::make(std::string channel_id, std::string peer, ThreadTarget target) {
  ThreadRecord t;
  // The id must be built before the next two lines move its sources away.
  t.id = thread_id_of(channel_id, peer);
  t.channel_id = std::move(channel_id);
  t.peer = std::move(peer);
  t.target = std::move(target);
  return t;
}

void ThreadRecord::push_history(const MessageContent& content, std::uint8_t role) {
  // Appending comes before trimming, so at a bound of 200 the 201st entry pushes out the oldest.
  // The loop also drops several entries at once if max_history was lowered since the last push.
  history.push_back(HistoryEntry{content.as_text(), role});
  while (max_history != 0 && history.size() > max_history) history.pop_front();
}

ThreadSummary ThreadRecord::summary() const {
  // Filled by position: id, channel and peer are all strings, so a swap would still compile. The
  // length counts retained entries, not all those ever pushed.
  return ThreadSummary{id, channel_id, peer, std::string(target.kind_text()), history.size()};
}

std::string_view direction_text(Direction d) { return d == Direction::Outbound ? "outbound" : "inbound"; }

ChannelMessage ChannelMessage::make(std::string thread_id, Direction direction, MessageContent content,
                                    std::optional<std::string> provider_msg_id,
                                    std::optional<std::string> idempotency_key) {
  ChannelMessage m;
  m.thread_id = std::move(thread_id);
  m.id = uuid_v4();
  m.direction = direction;
  m.provider_msg_id = std::move(provider_msg_id);
  m.idempotency_key = std::move(idempotency_key);
  // Records when this object was made, which is not a time reported by the provider.
  m.at = UtcDateTime::now();
  m.content = std::move(content);
  return m;
}

Json ChannelMessage::to_json() const {
  Json o = record_begin();
  (void)json_field_thread_id(o, thread_id);
  (void)json_field_str(o, "id", id);
  (void)json_field_str(o, "direction", direction_text(direction));
  if (provider_msg_id) (void)json_field_opt_str(o, "provider_msg_id", *provider_msg_id);
  if (idempotency_key) (void)json_field_opt_str(o, "idempotency_key", *idempotency_key);
  (void)json_field_datetime(o, "at", at);
  (void)json_field_value(o, "content", content.to_json());
  return o;
}

}  // namespace nuvro::channel
