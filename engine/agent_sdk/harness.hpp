#pragma once
// The agent-SDK harness: headless runs under a cost limit and sessions under a quota over any
// backend, each with a local or sandbox workspace. Every backend message becomes harness events
// on one broadcast channel; result messages are metered and reported on the event bus.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/agent/usage_meter.hpp"
#include "engine/agent_sdk/backend.hpp"
#include "engine/agent_sdk/errors.hpp"
#include "engine/agent_sdk/messages.hpp"
#include "engine/agent_sdk/settings.hpp"
#include "engine/agent_sdk/workspace.hpp"
#include "engine/observe/bus.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/sandbox/harness.hpp"

namespace nuvro::agent_sdk {

using EventSender = rt::broadcast::Sender<AgentSdkEvent>;
using EventReceiver = rt::broadcast::Receiver<AgentSdkEvent>;

// Whole micro-USD: truncated, NaN and negatives 0, too large the largest value.
std::uint64_t usd_to_micro(double usd);

// What the mapper publishes to: the harness's channel, bus and meter, under the harness id.
struct EventSinks {
  std::string harness_id;
  mutable EventSender events;  // sending is safe from any thread
  observe::EventBus bus;
  agent::UsageMeter meter;
};

// Publishes the events of one message; a result message is metered first and its summary returned.
std::optional<ResultSummary> map_agent_sdk_message(const AgentSdkMessage& m, const EventSinks& sinks);

// The next event, skipping lag reports; nullopt once every sender is gone.
asio::awaitable<std::optional<AgentSdkEvent>> next_event(EventReceiver& rx);

// One open session: the handle, what it publishes to, and its id as the handle reported it.
struct LiveSession {
  std::string id;
  SessionHandleRef handle;
  EventSinks sinks;
};
using LiveSessionRef = std::shared_ptr<LiveSession>;

// A session's or run's sandbox.
struct SandboxWorkspace {
  std::string sandbox_id;
  SandboxOnClose on_close = SandboxOnClose::Discard;
  sandbox::SandboxProfile profile = sandbox::SandboxProfile::PythonAndNpm;
};

class AgentSdkHarness;
using AgentSdkHarnessRef = std::shared_ptr<AgentSdkHarness>;

class AgentSdkHarness {
 public:
  // Refuses an event channel capacity of 0 or above 2^63 ("invalid agent-sdk config: …").
  // The projection (empty unless given) is what every workspace receives.
  static SdkResult<AgentSdkHarnessRef> make(BackendRef backend, AgentSdkHarnessSpec spec,
                                            sandbox::SandboxHarnessRef sandbox = nullptr,
                                            WorkspaceProjection projection = {});
  // Over the mock backend with the default settings.
  static AgentSdkHarnessRef mock();

  AgentSdkHarness(const AgentSdkHarness&) = delete;
  AgentSdkHarness& operator=(const AgentSdkHarness&) = delete;

  const AgentSdkHarnessSpec& spec() const { return spec_; }
  const std::string& id() const { return spec_.id; }
  const BackendRef& backend() const { return backend_; }
  std::string_view backend_name() const { return backend_->name(); }
  const sandbox::SandboxHarnessRef& sandbox() const { return sandbox_; }
  const agent::UsageMeter& meter() const { return sinks_.meter; }
  const observe::EventBus& bus() const { return sinks_.bus; }
  const EventSinks& sinks() const { return sinks_; }
  const WorkspaceProjection& projection() const { return projection_; }
  std::uint64_t live_count() const { return active_.load(std::memory_order_acquire); }

  EventReceiver subscribe() const { return sinks_.events.subscribe(); }

  HarnessResult<void> check_workdir(const SessionSpec& spec) const;
  void apply_defaults(SessionSpec& spec) const;

  // Registry of open sessions, in opening order; each call holds the lock for itself only.
  LiveSessionRef find_session(const std::string& id) const;
  std::vector<LiveSessionRef> list_sessions() const;
  // Appends unless a session of that id is open (false then).
  bool add_session(LiveSessionRef s);
  void remove_session(const std::string& id);

  void put_workspace(const std::string& id, SandboxWorkspace w);
  std::optional<SandboxWorkspace> take_workspace(const std::string& id);

 private:
  friend asio::awaitable<HarnessResult<LiveSessionRef>> open_session(AgentSdkHarnessRef,
                                                                     SessionSpec, std::optional<std::string>);
  friend asio::awaitable<HarnessResult<void>> stop_session(AgentSdkHarnessRef, std::string);
  AgentSdkHarness(BackendRef backend, AgentSdkHarnessSpec spec, EventSender events, sandbox::SandboxHarnessRef sandbox,
                  WorkspaceProjection projection);

  AgentSdkHarnessSpec spec_;
  BackendRef backend_;
  EventSinks sinks_;
  WorkspaceProjection projection_;
  sandbox::SandboxHarnessRef sandbox_;
  std::atomic<std::uint64_t> active_{0};
  mutable std::shared_mutex sessions_m_;
  std::vector<LiveSessionRef> sessions_;
  mutable std::shared_mutex workspaces_m_;
  std::map<std::string, SandboxWorkspace> workspaces_;
};

// The headless run: the summary of the last result message, or the error that ended it.
asio::awaitable<HarnessResult<ResultSummary>> run_query(AgentSdkHarnessRef h, QueryRequest request);
// Opens, registers and counts a session; a failed initial prompt leaves it open and is returned.
asio::awaitable<HarnessResult<LiveSessionRef>> open_session(AgentSdkHarnessRef h, SessionSpec spec,
                                                            std::optional<std::string> initial_prompt);
// Sends the prompt; the answer arrives as events from a pump of its own.
asio::awaitable<HarnessResult<void>> send_query(LiveSessionRef session, std::string prompt);
// Closes, unregisters and uncounts; a failed close is reported once all that is done.
asio::awaitable<HarnessResult<void>> stop_session(AgentSdkHarnessRef h, std::string id);

// The local projection, or a sandbox wired into `spec`.
asio::awaitable<HarnessResult<std::optional<SandboxWorkspace>>> provision_workspace(AgentSdkHarnessRef h,
                                                                                     SessionSpec& spec);
// Snapshot into the warm pool when asked, then destroy; failures are logged only.
asio::awaitable<void> close_workspace(AgentSdkHarnessRef h, SandboxWorkspace w);

}  // namespace nuvro::agent_sdk
