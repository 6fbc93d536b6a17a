#pragma once
// A registered Python object as a conversation agent. Which object answers `respond`: the target
// when it has the attribute (a class too: its unbound `respond` gets the turn); else, when the
// target is callable, the instance it makes, made once per agent and kept; else the target
// itself, whose missing attribute is the failure. A coroutine result is awaited on the loop of
// the work that asked; the reply must be a str. Failures are SttError Internal:
// "py conversation agent: ...", "py conversation agent await: ...",
// "py conversation agent result: ...".
#include <string_view>

#include "bindings/guest/registry.hpp"
#include "engine/tts/conversation.hpp"

namespace nuvro::py {

// The agent over `target`. Lock held.
tts::ConversationAgentHandle make_guest_conversation_agent(GuestObject target);

}  // namespace nuvro::py
