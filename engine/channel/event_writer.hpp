/*
 * Flattens a ChannelEvent into named fields on whatever record the caller passes. The kind name
 * from event_kind goes in first, then std::visit picks the lambda for the alternative held, which
 * writes its members in a fixed order. The record is filled in place and nothing is returned, so
 * the caller creates it beforehand, as event_json does with record_begin.
 */
#pragma once
// The fields of a channel event, written into any record kind that has the field writers of
// engine/base/record_writer.hpp: the engine's JSON object (event_json), or a binding's own.
#include <variant>

#include "engine/base/overload.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/channel/events.hpp"
#include "engine/channel/records.hpp"

namespace nuvro::channel {

// Writing goes on with the next field whatever a field writer returns. The writers are unqualified
// calls depending on Record, so argument-dependent lookup also finds overloads in the record
// type's own namespace.
template <class Record>
void write_event(Record& o, const ChannelEvent& e) {
  (void)json_field_str(o, "kind", event_kind(e));
  // Each alternative of ChannelEvent needs a lambda here or the visit does not compile; a new kind
  // also needs its name in event_kind's table.
  std::visit(Overload{
                 [&](const ProviderConnected& x) {
                   (void)json_field_channel_provider(o, "provider", x.provider);
                   (void)json_field_str(o, "channel_id", x.channel_id);
                 },
                 [&](const ProviderDisconnected& x) {
                   (void)json_field_channel_provider(o, "provider", x.provider);
                   (void)json_field_str(o, "channel_id", x.channel_id);
                   (void)json_field_str(o, "reason", x.reason);
                 },
                 [&](const ThreadOpened& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "channel_id", x.channel_id);
                   (void)json_field_peer(o, x.peer);
                 },
                 [&](const ThreadClosed& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "reason", x.reason);
                 },
                 [&](const MessageReceived& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "message_id", x.message_id);
                   (void)json_field_peer(o, x.peer);
                   (void)json_field_str(o, "summary", x.summary);
                 },
                 [&](const MessageDuplicate& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "provider_msg_id", x.provider_msg_id);
                 },
                 [&](const TurnStarted& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "message_id", x.message_id);
                 },
                 [&](const TurnCompleted& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "message_id", x.message_id);
                   (void)json_field_str(o, "output_summary", x.output_summary);
                 },
                 [&](const MessageSent& x) {
                   (void)json_field_thread_id(o, x.thread_id);
                   (void)json_field_str(o, "message_id", x.message_id);
                   (void)json_field_str(o, "provider_msg_id", x.provider_msg_id);
                 },
                 [&](const ErrorEvent& x) {
                   // The two ids are tested separately, since dereferencing an empty optional is
                   // undefined: an error with neither gives just kind "error" and the reason.
                   if (x.thread_id) (void)json_field_thread_id(o, *x.thread_id);
                   if (x.message_id) (void)json_field_opt_str(o, "message_id", *x.message_id);
                   (void)json_field_str(o, "reason", x.reason);
                 },
             },
             e);
}

}  // namespace nuvro::channel
