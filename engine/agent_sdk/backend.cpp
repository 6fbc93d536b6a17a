/*
 * Answers agent queries with a canned exchange built in memory. `mock_exchange` composes the
 * messages; a backend run gives it the request's prompt, a session the prompt it holds as pending,
 * and `list_stream` packs the outcome into a ListStream that is pulled one item at a time. The
 * pending prompt is the only session state that changes, and the session's mutex guards it.
 */
#include "engine/agent_sdk/backend.hpp"

#include <utility>

#include "engine/base/ids.hpp"

namespace nuvro::agent_sdk {

namespace {

// Carried only inside the messages; a MockSession reports its own generated id from `session_id`,
// so the two do not match.
constexpr const char kMockSessionId[] = "mock-session";

MessageStreamBox list_stream(std::vector<AgentSdkMessage> messages) {
  std::vector<SdkResult<AgentSdkMessage>> items;
  items.reserve(messages.size());
  // Each item is wrapped as a success, so this stream never yields an error.
  for (AgentSdkMessage& m : messages) items.emplace_back(std::move(m));
  return std::make_unique<ListStream>(std::move(items));
}

}  // namespace

asio::awaitable<std::optional<SdkResult<AgentSdkMessage>>> ListStream::next() {
  // `at_` stays put at the end, so further polls keep answering nullopt.
  if (at_ >= items_.size()) co_return std::nullopt;
  // The item is moved out, so each can be delivered only once.
  co_return std::move(items_[at_++]);
}

std::vector<AgentSdkMessage> mock_exchange(const MockSettings& settings, std::string_view prompt,
                                           const SessionSpec& options) {
  // A reply that is set wins even when it is empty; without one, the prompt "hi" gives "[mock]
  // hi".
  const std::string answer = settings.reply ? *settings.reply : "[mock] " + std::string(prompt);

  message::System system;
  system.subtype = "init";
  system.session_id = kMockSessionId;
  system.model = options.model;
  system.tools = options.allowed_tools;
  // Only the server names go into the message, not their settings.
  for (const auto& [name, server] : options.mcp_servers) system.mcp_servers.push_back(name);

  message::Assistant assistant;
  assistant.blocks.emplace_back(block::Text{answer});
  if (settings.tool) {
    assistant.blocks.emplace_back(block::ToolUse{"mock-tool-1", *settings.tool, Json::object()});
    // Repeats the id of the tool use above, which is what pairs the result with its call.
    assistant.blocks.emplace_back(block::ToolResult{"mock-tool-1", Json("ok"), false});
  }

  message::Result result;
  result.summary.subtype = "success";
  // The same text as the assistant block, so a reader of either one sees the same answer.
  result.summary.result = answer;
  result.summary.session_id = kMockSessionId;
  result.summary.num_turns = 1;
  result.summary.duration_ms = 0;
  result.summary.cost_usd = 0.0;
  result.summary.usage = UsageSummary{1, 1, 0, 0};

  std::vector<AgentSdkMessage> out;
  out.emplace_back(std::move(system));
  out.emplace_back(std::move(assistant));
  out.emplace_back(std::move(result));
  return out;
}

asio::awaitable<bool> MockBackend::check() { co_return true; }

asio::awaitable<SdkResult<MessageStreamBox>> MockBackend::run(QueryRequest request) {
  co_return list_stream(mock_exchange(settings_, request.prompt, request.options));
}

asio::awaitable<SdkResult<SessionHandleRef>> MockBackend::open_session(SessionSpec spec,
                                                                       std::optional<std::string> initial_prompt) {
  co_return std::make_shared<MockSession>(std::move(spec), settings_, std::move(initial_prompt));
}

// Without an initial prompt the pending text is empty, so a `stream` before any `send` answers
// "[mock] " when no reply is set.
MockSession::MockSession(SessionSpec spec, MockSettings settings, std::optional<std::string> initial_prompt)
    : id_(prefixed_id("agent-sess-")),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      pending_(initial_prompt.value_or(std::string())) {}

asio::awaitable<SdkResult<void>> MockSession::send(std::string prompt) {
  {
    std::lock_guard lk(m_);
    pending_ = std::move(prompt);
  }
  co_return SdkResult<void>{};
}

asio::awaitable<SdkResult<MessageStreamBox>> MockSession::stream() {
  std::string prompt;
  {
    std::lock_guard lk(m_);
    // Copied, not moved, so streaming again without a new `send` gives the same answer. The
    // exchange is built after the lock is released, which works because no method changes
    // `settings_` or `spec_`.
    prompt = pending_;
  }
  co_return list_stream(mock_exchange(settings_, prompt, spec_));
}

asio::awaitable<SdkResult<void>> MockSession::interrupt() { co_return SdkResult<void>{}; }
asio::awaitable<SdkResult<void>> MockSession::set_permission_mode(std::string) { co_return SdkResult<void>{}; }
// The model is ignored: later exchanges still name the one from the spec the session was opened
// with.
asio::awaitable<SdkResult<void>> MockSession::set_model(std::string) { co_return SdkResult<void>{}; }
// Changes no state, so `send` and `stream` go on working afterwards.
asio::awaitable<SdkResult<void>> MockSession::close() { co_return SdkResult<void>{}; }

}  // namespace nuvro::agent_sdk
