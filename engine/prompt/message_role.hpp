#pragma once
// The four chat roles of a message.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvro::prompt {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
constexpr std::string_view role_name(MessageRole r) {
  switch (r) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

// The role of that exact name (case counts).
constexpr std::optional<MessageRole> role_from_name(std::string_view name) {
  for (auto r : {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::Tool})
    if (role_name(r) == name) return r;
  return std::nullopt;
}

}  // namespace nuvro::prompt
