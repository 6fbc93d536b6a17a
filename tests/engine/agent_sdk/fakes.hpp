/*
 * Lets a test choose how the backends below the harness behave. A test fills a Script and hands it
 * to a ScriptedBackend; the backend and the sessions it opens hold the same Script, read their
 * failures and stream items from it, and note in it what they were asked. The sandbox half wraps
 * the mock backend: a provisioned instance is put into a WriteFailingInstance, which refuses file
 * writes and passes the other operations on to the mock instance.
 */
#pragma once
// A scripted agent-SDK backend (fixed streams, failures on request, a stream that never ends)
// and a sandbox backend whose file writes fail, for the paths the mocks never take.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent_sdk/backend.hpp"
#include "engine/sandbox/mock.hpp"

namespace nuvro::agent_sdk::testing {

using Items = std::vector<SdkResult<AgentSdkMessage>>;

// Waits until its task is cancelled.
class EndlessStream final : public AgentSdkMessageStream {
 public:
  // The wait ends early only by cancellation, which makes async_wait throw out of next(); the
  // return after it is reached just when the timer runs its full 24 hours.
  asio::awaitable<std::optional<SdkResult<AgentSdkMessage>>> next() override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
};

struct Script {
  std::mutex m;
  Items run_items;
  bool endless = false;
  // An error stays set after use, so its step goes on failing until the test clears it.
  std::optional<AgentSdkError> run_error, open_error, send_error, stream_error, close_error;
  // When set, each opening gets this same id, which is how a clash of session ids is produced.
  std::optional<std::string> fixed_session_id;
  std::vector<SessionSpec> specs_seen;  // of every run and opening
  int closes = 0;

  // Doesn't lock m: the callers already hold it, and locking a std::mutex twice from one thread is
  // undefined. The items are left in place, so a later run replays them.
  MessageStreamBox stream() {
    if (endless) return std::make_unique<EndlessStream>();
    return std::make_unique<ListStream>(run_items);
  }
};

class ScriptedSession final : public AgentSdkSessionHandle {
 public:
  ScriptedSession(std::shared_ptr<Script> s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}
  const std::string& session_id() const override { return id_; }
  asio::awaitable<SdkResult<void>> send(std::string) override {
    // No co_await may stand between this lock and the return; a suspension here would keep m
    // locked for the others that share the script.
    std::lock_guard lk(s_->m);
    if (s_->send_error) co_return std::unexpected(*s_->send_error);
    co_return SdkResult<void>{};
  }
  asio::awaitable<SdkResult<MessageStreamBox>> stream() override {
    std::lock_guard lk(s_->m);
    if (s_->stream_error) co_return std::unexpected(*s_->stream_error);
    co_return s_->stream();
  }
  asio::awaitable<SdkResult<void>> interrupt() override { co_return SdkResult<void>{}; }
  asio::awaitable<SdkResult<void>> set_permission_mode(std::string) override { co_return SdkResult<void>{}; }
  asio::awaitable<SdkResult<void>> set_model(std::string) override { co_return SdkResult<void>{}; }
  asio::awaitable<SdkResult<void>> close() override {
    std::lock_guard lk(s_->m);
    // Counted before the error check, so a refused close counts too.
    ++s_->closes;
    if (s_->close_error) co_return std::unexpected(*s_->close_error);
    co_return SdkResult<void>{};
  }

 private:
  std::shared_ptr<Script> s_;
  std::string id_;
};

class ScriptedBackend final : public AgentSdkBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "scripted"; }
  asio::awaitable<bool> check() override { co_return true; }
  asio::awaitable<SdkResult<MessageStreamBox>> run(QueryRequest req) override {
    std::lock_guard lk(s_->m);
    // Noted before the error check, so a test can see that a refused run did reach the backend,
    // and an empty list shows that nothing did.
    s_->specs_seen.push_back(req.options);
    if (s_->run_error) co_return std::unexpected(*s_->run_error);
    co_return s_->stream();
  }
  asio::awaitable<SdkResult<SessionHandleRef>> open_session(SessionSpec spec, std::optional<std::string>) override {
    std::lock_guard lk(s_->m);
    s_->specs_seen.push_back(spec);
    if (s_->open_error) co_return std::unexpected(*s_->open_error);
    // Numbered by all specs seen so far, runs included: after one run, the first session is
    // sess-2.
    std::string id = s_->fixed_session_id.value_or("sess-" + std::to_string(s_->specs_seen.size()));
    co_return std::make_shared<ScriptedSession>(s_, std::move(id));
  }

 private:
  std::shared_ptr<Script> s_;
};

// Mock sandboxes whose every file write fails.
class WriteFailingInstance final : public sandbox::SandboxInstance {
 public:
  explicit WriteFailingInstance(sandbox::SandboxInstanceBox inner) : inner_(std::move(inner)) {}
  const sandbox::SandboxInfo& info() const override { return inner_->info(); }
  asio::awaitable<sandbox::SandboxResult<sandbox::ExecResult>> exec(sandbox::ExecRequest r) override {
    co_return co_await inner_->exec(std::move(r));
  }
  // Path and bytes are dropped without asking the inner instance, so nothing is stored in the
  // mock.
  asio::awaitable<sandbox::SandboxResult<void>> write_file(std::string, sandbox::Bytes) override {
    co_return std::unexpected(sandbox::SandboxError::io("disk full"));
  }
  asio::awaitable<sandbox::SandboxResult<sandbox::Bytes>> read_file(std::string p) override {
    co_return co_await inner_->read_file(std::move(p));
  }
  asio::awaitable<sandbox::SandboxResult<std::string>> snapshot() override { co_return co_await inner_->snapshot(); }
  asio::awaitable<sandbox::SandboxResult<sandbox::SandboxInstanceBox>> fork() override {
    co_return co_await inner_->fork();
  }
  asio::awaitable<sandbox::SandboxResult<void>> destroy() override { co_return co_await inner_->destroy(); }

 private:
  sandbox::SandboxInstanceBox inner_;
};

class WriteFailingBackend final : public sandbox::SandboxBackend {
 public:
  std::string_view name() const override { return "mock"; }
  asio::awaitable<bool> is_available() const override { co_return true; }
  asio::awaitable<sandbox::SandboxResult<sandbox::SandboxInstanceBox>> provision(sandbox::SandboxSpec spec) override {
    sandbox::SandboxResult<sandbox::SandboxInstanceBox> made = co_await inner_.provision(std::move(spec));
    if (!made) co_return made;
    co_return std::make_unique<WriteFailingInstance>(std::move(*made));
  }

 private:
  sandbox::MockSandboxBackend inner_;
};

}  // namespace nuvro::agent_sdk::testing
