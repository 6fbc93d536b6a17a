#pragma once
// What every strategy call is told about the turn being prepared.
#include <optional>
#include <string>
#include <vector>

#include "engine/prompt/message_role.hpp"

namespace nuvro::prompt {

struct TurnMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  bool operator==(const TurnMessage&) const = default;
};

// The current turn: the user's text and the earlier messages, in order.
struct Turn {
  std::string user;
  std::vector<TurnMessage> history;
  bool operator==(const Turn&) const = default;
};

struct StrategyContext {
  std::string agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> org_id;
  Turn turn;
  bool operator==(const StrategyContext&) const = default;
};

}  // namespace nuvro::prompt
