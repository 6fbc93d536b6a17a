#pragma once
// What drives a coding agent: a backend runs one headless query or opens a session that takes
// prompts one at a time; both answer with a pull stream of messages. `MockBackend` answers
// every prompt with a fixed, deterministic exchange and reaches nothing outside the process.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent_sdk/errors.hpp"
#include "engine/agent_sdk/messages.hpp"
#include "engine/agent_sdk/options.hpp"

namespace nuvro::agent_sdk {

namespace asio = boost::asio;

// One poll: a message, an error (readers stop there), or nullopt at the end.
class AgentSdkMessageStream {
 public:
  virtual ~AgentSdkMessageStream() = default;
  virtual asio::awaitable<std::optional<SdkResult<AgentSdkMessage>>> next() = 0;
};
using MessageStreamBox = std::unique_ptr<AgentSdkMessageStream>;

// A stream over items known in advance.
class ListStream final : public AgentSdkMessageStream {
 public:
  explicit ListStream(std::vector<SdkResult<AgentSdkMessage>> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<SdkResult<AgentSdkMessage>>> next() override;

 private:
  std::vector<SdkResult<AgentSdkMessage>> items_;
  std::size_t at_ = 0;
};

class AgentSdkSessionHandle {
 public:
  virtual ~AgentSdkSessionHandle() = default;
  virtual const std::string& session_id() const = 0;
  virtual asio::awaitable<SdkResult<void>> send(std::string prompt) = 0;
  // The messages answering the prompt sent last.
  virtual asio::awaitable<SdkResult<MessageStreamBox>> stream() = 0;
  virtual asio::awaitable<SdkResult<void>> interrupt() = 0;
  virtual asio::awaitable<SdkResult<void>> set_permission_mode(std::string mode) = 0;
  virtual asio::awaitable<SdkResult<void>> set_model(std::string model) = 0;
  virtual asio::awaitable<SdkResult<void>> close() = 0;
};
using SessionHandleRef = std::shared_ptr<AgentSdkSessionHandle>;

class AgentSdkBackend {
 public:
  virtual ~AgentSdkBackend() = default;
  virtual std::string_view name() const = 0;
  virtual asio::awaitable<bool> check() = 0;
  virtual asio::awaitable<SdkResult<MessageStreamBox>> run(QueryRequest request) = 0;
  virtual asio::awaitable<SdkResult<SessionHandleRef>> open_session(SessionSpec spec,
                                                                    std::optional<std::string> initial_prompt) = 0;
};
using BackendRef = std::shared_ptr<AgentSdkBackend>;

// ---- the mock --------------------------------------------------------------------------------

struct MockSettings {
  std::optional<std::string> reply;  // absent: "[mock] " + the prompt
  std::optional<std::string> tool;   // a tool to pretend to call
};

// System "init", one assistant message, a "success" result: the same for the same prompt and
// options, with "mock-session" as the session id inside.
std::vector<AgentSdkMessage> mock_exchange(const MockSettings& settings, std::string_view prompt,
                                           const SessionSpec& options);

class MockBackend final : public AgentSdkBackend {
 public:
  explicit MockBackend(MockSettings settings = {}) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "mock"; }
  asio::awaitable<bool> check() override;
  asio::awaitable<SdkResult<MessageStreamBox>> run(QueryRequest request) override;
  asio::awaitable<SdkResult<SessionHandleRef>> open_session(SessionSpec spec,
                                                            std::optional<std::string> initial_prompt) override;

 private:
  MockSettings settings_;
};

// "agent-sess-" + a UUID; `send` replaces the pending prompt, `stream` answers it and keeps it.
class MockSession final : public AgentSdkSessionHandle {
 public:
  MockSession(SessionSpec spec, MockSettings settings, std::optional<std::string> initial_prompt);
  const std::string& session_id() const override { return id_; }
  asio::awaitable<SdkResult<void>> send(std::string prompt) override;
  asio::awaitable<SdkResult<MessageStreamBox>> stream() override;
  asio::awaitable<SdkResult<void>> interrupt() override;
  asio::awaitable<SdkResult<void>> set_permission_mode(std::string mode) override;
  asio::awaitable<SdkResult<void>> set_model(std::string model) override;
  asio::awaitable<SdkResult<void>> close() override;

 private:
  std::string id_;
  SessionSpec spec_;
  MockSettings settings_;
  std::mutex m_;
  std::string pending_;
};

}  // namespace nuvro::agent_sdk
