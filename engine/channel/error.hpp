#pragma once
// The one error of the channel libraries: a kind and its payload, shown as a fixed prefix and
// the payload ("unknown channel: c1"); a core error shows its own text.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "engine/base/error.hpp"

namespace nuvro::channel {

class ChannelError : public Caused<ChannelError> {
 public:
  enum class Kind : std::uint8_t {
    UnknownChannel, UnknownThread, DuplicateChannel, ProviderError, WebhookVerification, WebhookParse,
    CapabilityDisabled, Unsupported, Config, Store, Transport, Serialization, Core, Internal
  };

  static ChannelError unknown_channel(std::string id) { return {Kind::UnknownChannel, std::move(id)}; }
  static ChannelError unknown_thread(std::string id) { return {Kind::UnknownThread, std::move(id)}; }
  static ChannelError duplicate_channel(std::string id) { return {Kind::DuplicateChannel, std::move(id)}; }
  static ChannelError provider(std::string t) { return {Kind::ProviderError, std::move(t)}; }
  static ChannelError webhook_verification(std::string t) { return {Kind::WebhookVerification, std::move(t)}; }
  static ChannelError webhook_parse(std::string t) { return {Kind::WebhookParse, std::move(t)}; }
  // The capability's name: "text", "attachments".
  static ChannelError capability_disabled(std::string name) { return {Kind::CapabilityDisabled, std::move(name)}; }
  // The operation's name: "verify_webhook", "parse_webhook".
  static ChannelError unsupported(std::string op) { return {Kind::Unsupported, std::move(op)}; }
  static ChannelError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static ChannelError store(std::string t) { return {Kind::Store, std::move(t)}; }
  static ChannelError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static ChannelError serialization(JsonError e) { return {Kind::Serialization, std::move(e)}; }
  static ChannelError core(CoreError e) {
    CausePtr cause = e.cause();
    return ChannelError{Kind::Core, std::move(e)}.with_cause(std::move(cause));
  }
  static ChannelError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The text payload; empty for Serialization and Core.
  const std::string& payload() const;
  // The carried errors, for Serialization and Core only.
  const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  const CoreError* core_error() const { return std::get_if<CoreError>(&payload_); }

  std::string display() const;
  bool operator==(const ChannelError&) const = default;

 private:
  using Payload = std::variant<std::string, JsonError, CoreError>;
  ChannelError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

inline std::unexpected<ChannelError> fail(ChannelError e) { return std::unexpected(std::move(e)); }

}  // namespace nuvro::channel
