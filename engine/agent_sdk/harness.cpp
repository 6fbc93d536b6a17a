/*
 * Runs prompts against a backend, either as one headless query or as long-lived sessions, and
 * turns each message into events, meter entries and bus reports through one mapper. Both paths
 * check the working directory, fill in defaults and provision a workspace before the backend is
 * called, and close a provisioned sandbox when the run or session ends. Sessions share a registry,
 * a workspace map and an atomic count that enforces the quota. Cleanup that must await runs after
 * the try blocks, with a caught exception stored and rethrown at the end.
 */
#include "engine/agent_sdk/harness.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/base/overload.hpp"
#include "engine/rt/broadcast_next.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::agent_sdk {

namespace {

constexpr std::string_view kLogTarget = "nuvro_agents_agent_sdk_harness::harness";
// 2^63 is the largest power of two a 64-bit integer holds, so it is the highest capacity that can
// still be rounded up to a power of two.
constexpr std::uint64_t kMaxCapacity = std::uint64_t(1) << 63;

std::uint32_t sat32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::uint32_t(v);
}

// Tests against the room left above a, because a + b would already have wrapped by the time it
// could be compared.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The send result is dropped, so publishing never fails the run or session that does it.
void publish(const EventSinks& s, AgentSdkEvent e) { (void)s.events.send(std::move(e)); }

// Gives a session place back unless kept.
class Place {
 public:
  // Takes over a place the caller has already counted; it does not add one itself.
  explicit Place(std::atomic<std::uint64_t>& c) : c_(&c) {}
  Place(const Place&) = delete;
  ~Place() {
    if (c_) c_->fetch_sub(1, std::memory_order_acq_rel);
  }
  // After this the destructor leaves the counter alone, and the place has to be given back by
  // other means, as stop_session does.
  void keep() { c_ = nullptr; }

 private:
  std::atomic<std::uint64_t>* c_;
};

// Reads the session's stream for one prompt. A failure is told to the subscribers, who would
// otherwise wait for an end that never comes.
asio::awaitable<void> pump_session_stream(LiveSessionRef s) {
  // Holds the failure from either opening or reading the stream, so both are reported by the same
  // code below.
  std::optional<AgentSdkError> failed;
  SdkResult<MessageStreamBox> stream = co_await s->handle->stream();
  if (!stream) {
    failed = std::move(stream.error());
  } else {
    for (;;) {
      std::optional<SdkResult<AgentSdkMessage>> item = co_await (*stream)->next();
      // An empty item is the normal end of the stream and publishes nothing further here; the
      // closing event came from the mapper if a result message arrived.
      if (!item) break;
      if (!*item) {
        failed = std::move(item->error());
        break;
      }
      (void)map_agent_sdk_message(**item, s->sinks);
    }
  }
  if (!failed) co_return;
  const std::string text = failed->display();
  log::warn(kLogTarget, "agent-sdk session stream failed", {{"session_id", s->id}, {"error", text}});
  publish(s->sinks, event::Note{text});
  // Sent after the note, so a subscriber that stops at the end of the run has already seen the
  // reason.
  publish(s->sinks, event::RunFinished{RunFinishReason::Error, s->id, std::nullopt});
}

}  // namespace

std::uint64_t usd_to_micro(double usd) {
  // 0.25 USD gives 250000; 0.0000019 USD gives about 1.9 and is cut to 1 by the cast below.
  const double micro = usd * 1e6;
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // as well.
  if (!(micro > 0)) return 0;  // NaN and negatives
  // The constant is 2^64, exactly representable as a double. Converting a double that large to a
  // 64-bit integer is undefined, so it must be caught before the cast.
  if (micro >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(micro);
}

// Visits the message by kind. Only a result message yields a summary, which is how run_body
// recognises a result; the others publish what they have and return nullopt.
std::optional<ResultSummary> map_agent_sdk_message(const AgentSdkMessage& m, const EventSinks& sinks) {
  return std::visit(
      Overload{
          [&](const message::System& sys) -> std::optional<ResultSummary> {
            publish(sinks, event::SystemInit{sys.session_id, sys.tools, sys.mcp_servers});
            return std::nullopt;
          },
          [&](const message::Assistant& a) -> std::optional<ResultSummary> {
            // One event per block, in block order, so text, thinking and tool events keep the
            // sequence the assistant produced. An empty block list publishes nothing.
            for (const ContentBlock& b : a.blocks)
              publish(sinks, std::visit(Overload{
                                            [](const block::Text& t) -> AgentSdkEvent { return event::AssistantTextDelta{t.text}; },
                                            [](const block::Thinking& t) -> AgentSdkEvent { return event::ThinkingDelta{t.text}; },
                                            [](const block::ToolUse& t) -> AgentSdkEvent {
                                              return event::ToolUse{t.id, t.name, t.input};
                                            },
                                            [](const block::ToolResult& t) -> AgentSdkEvent {
                                              return event::ToolResult{t.tool_use_id, t.is_error};
                                            },
                                        },
                                        b));
            return std::nullopt;
          },
          [&](const message::Result& r) -> std::optional<ResultSummary> {
            const ResultSummary& s = r.summary;
            // A result without a cost is metered as 0 money, while the usage event below still
            // carries the missing cost as missing.
            const std::uint64_t money = s.cost_usd ? usd_to_micro(*s.cost_usd) : 0;
            // Added in 64 bits with saturation and only then clipped to 32: 4000000000 input and
            // 500000000 output tokens make 4500000000, recorded as 4294967295. Clipping without
            // saturating would record a small, wrong number.
            sinks.meter.record({std::nullopt, money, sat32(sat_add(s.usage.input_tokens, s.usage.output_tokens))});
            // Carries the full 64-bit counts, unlike the meter entry and the bus report, which are
            // clipped.
            publish(sinks, event::Usage{s.usage.input_tokens, s.usage.output_tokens, s.cost_usd});
            observe::AgentTurn turn;
            turn.agent_id = sinks.harness_id;
            turn.input_tokens = sat32(s.usage.input_tokens);
            turn.output_tokens = sat32(s.usage.output_tokens);
            turn.cached_tokens = sat32(s.usage.cache_read_input_tokens);
            turn.elapsed_ms = s.duration_ms.value_or(0);
            sinks.bus.emit(turn);
            observe::HarnessIteration it;
            it.harness_id = sinks.harness_id;
            it.iteration = s.num_turns;
            it.outcome = s.subtype;
            sinks.bus.emit(it);
            // Published last, so the usage of a run reaches subscribers before its end does.
            publish(sinks, event::RunFinished{s.is_error ? RunFinishReason::Error : RunFinishReason::Completed,
                                              s.session_id, s.result});
            return s;
          },
          [&](const message::Unknown& u) -> std::optional<ResultSummary> {
            // A message of unknown kind without a read error is passed over silently; with one, it
            // is logged and shown as a note, and the stream goes on.
            if (u.read_error) {
              log::warn(kLogTarget, "agent-sdk message refused", {{"harness_id", sinks.harness_id}, {"error", *u.read_error}});
              publish(sinks, event::Note{*u.read_error});
            }
            return std::nullopt;
          },
      },
      m);
}

asio::awaitable<std::optional<AgentSdkEvent>> next_event(EventReceiver& rx) {
  co_return co_await rt::broadcast::next_skipping_lag(rx);
}

// ---- the harness -----------------------------------------------------------------------------

AgentSdkHarness::AgentSdkHarness(BackendRef backend, AgentSdkHarnessSpec spec, EventSender events,
                                 sandbox::SandboxHarnessRef sandbox, WorkspaceProjection projection)
    : spec_(std::move(spec)),
      backend_(std::move(backend)),
      projection_(std::move(projection)),
      sandbox_(std::move(sandbox)) {
  // Reads the id from spec_, since the spec parameter has been moved from by now.
  sinks_.harness_id = spec_.id;
  sinks_.events = std::move(events);
}

SdkResult<AgentSdkHarnessRef> AgentSdkHarness::make(BackendRef backend, AgentSdkHarnessSpec spec,
                                                    sandbox::SandboxHarnessRef sandbox,
                                                    WorkspaceProjection projection) {
  // Must come before the rounding below: 0 would be rounded up to 1 instead of refused, and above
  // 2^63 std::bit_ceil has no representable result. Within the range, 100 becomes 128 and 128
  // stays 128.
  if (spec.event_channel_capacity == 0 || spec.event_channel_capacity > kMaxCapacity)
    return std::unexpected(AgentSdkError::invalid_config("event_channel_capacity must be between 1 and " +
                                                         std::to_string(kMaxCapacity)));
  // The first receiver goes at once: nobody listens until someone subscribes.
  auto [tx, rx] = rt::broadcast::channel<AgentSdkEvent>(std::bit_ceil(std::size_t(spec.event_channel_capacity)),
                                                       {kLogTarget, "AgentSdkEventStream"});
  // Uses new because the constructor is private and std::make_shared could not reach it.
  return AgentSdkHarnessRef(new AgentSdkHarness(std::move(backend), std::move(spec), std::move(tx), std::move(sandbox),
                                                  std::move(projection)));
}

AgentSdkHarnessRef AgentSdkHarness::mock() {
  // The result is dereferenced unchecked, so the default spec must keep a channel capacity that
  // make accepts.
  return std::move(*make(std::make_shared<MockBackend>(), AgentSdkHarnessSpec{}));
}

HarnessResult<void> AgentSdkHarness::check_workdir(const SessionSpec& spec) const {
  if (!spec.cwd) return {};
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path, a plain file and
  // an unreadable location all end in the same error.
  if (!std::filesystem::is_directory(*spec.cwd, ec)) return std::unexpected(HarnessError::workdir_missing(spec.cwd->string()));
  return {};
}

// Fills only what the caller left unset, so explicit values win. An empty setting_sources counts
// as unset and takes the default list.
void AgentSdkHarness::apply_defaults(SessionSpec& spec) const {
  if (!spec.model) spec.model = spec_.default_model;
  if (!spec.fallback_model) spec.fallback_model = spec_.fallback_model;
  if (!spec.max_turns) spec.max_turns = spec_.default_max_turns;
  if (!spec.effort) spec.effort = spec_.default_effort;
  if (spec.setting_sources.empty()) spec.setting_sources = spec_.default_setting_sources;
}

// Returns a shared reference, so the session stays usable by the caller even if it is removed from
// the registry right after the lock is released.
LiveSessionRef AgentSdkHarness::find_session(const std::string& id) const {
  std::shared_lock lk(sessions_m_);
  for (const LiveSessionRef& s : sessions_)
    if (s->id == id) return s;
  return nullptr;
}

// Returns a copy of the list; sessions opened or removed later do not change it.
std::vector<LiveSessionRef> AgentSdkHarness::list_sessions() const {
  std::shared_lock lk(sessions_m_);
  return sessions_;
}

bool AgentSdkHarness::add_session(LiveSessionRef s) {
  // The search and the append share one exclusive lock. With separate locks, two callers could
  // both find the id free and both register it.
  std::unique_lock lk(sessions_m_);
  for (const LiveSessionRef& o : sessions_)
    if (o->id == s->id) return false;
  sessions_.push_back(std::move(s));
  return true;
}

void AgentSdkHarness::remove_session(const std::string& id) {
  std::vector<LiveSessionRef> gone;  // released outside the lock
  std::unique_lock lk(sessions_m_);
  // The stable form keeps the remaining sessions in opening order. An id that is not registered
  // moves nothing and erases nothing.
  auto it = std::stable_partition(sessions_.begin(), sessions_.end(), [&](const LiveSessionRef& s) { return s->id != id; });
  // Moving the references out leaves only empty pointers to erase, so dropping the last reference
  // to a session, and running its destructor, cannot happen while the mutex is held.
  gone.assign(std::make_move_iterator(it), std::make_move_iterator(sessions_.end()));
  sessions_.erase(it, sessions_.end());
  lk.unlock();
}

void AgentSdkHarness::put_workspace(const std::string& id, SandboxWorkspace w) {
  std::unique_lock lk(workspaces_m_);
  workspaces_.insert_or_assign(id, std::move(w));
}

// Finding and erasing under one lock gives a workspace to a single taker: a second call for the
// same id gets nullopt and so has no sandbox to close.
std::optional<SandboxWorkspace> AgentSdkHarness::take_workspace(const std::string& id) {
  std::unique_lock lk(workspaces_m_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return std::nullopt;
  SandboxWorkspace w = std::move(it->second);
  workspaces_.erase(it);
  return w;
}

// ---- workspaces ------------------------------------------------------------------------------

asio::awaitable<HarnessResult<std::optional<SandboxWorkspace>>> provision_workspace(AgentSdkHarnessRef h,
                                                                                     SessionSpec& spec) {
  using Out = HarnessResult<std::optional<SandboxWorkspace>>;
  const SandboxWorkspaceConfig& cfg = h->spec().workspace;
  // Without a sandbox the files are written locally, and the nullopt tells the caller there is
  // nothing to close later.
  if (!cfg.enabled) {
    if (auto ok = write_workspace(h->projection(), spec); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return Out(std::nullopt);
  }
  if (!h->sandbox()) co_return std::unexpected(HarnessError::sandbox_not_configured());
  // Rendered before the sandbox is created, so a rendering error returns with no sandbox to
  // destroy.
  HarnessResult<std::vector<RenderedFile>> files = render_workspace(h->projection());
  if (!files) co_return std::unexpected(std::move(files.error()));
  sandbox::SandboxHarnessRef sbx = h->sandbox();
  std::optional<std::string> warm;
  // Asks for a warm entry under the same profile that close_workspace files its snapshots under.
  // If there is none, the value stays empty and is passed on as such.
  if (cfg.reuse_warm) warm = sbx->take_warm(cfg.profile);
  sandbox::SandboxBackendSel sel = cfg.backend.value_or(sandbox::SandboxBackendSel{});
  sandbox::SandboxResult<sandbox::SandboxInfo> made =
      co_await sandbox::harness_create(sbx, cfg.profile, std::move(sel), std::nullopt, std::move(warm));
  if (!made) co_return std::unexpected(HarnessError::sandbox_workspace(made.error().display()));
  SandboxWorkspace w{made->id, cfg.on_close, cfg.profile};
  // From here on the sandbox holds a place in the sandbox harness: every way out that does not
  // hand it over destroys it.
  std::optional<HarnessError> failed;
  std::exception_ptr thrown;
  try {
    // A sandbox that can no longer be looked up is treated like a failed write and goes through
    // the same cleanup.
    if (!sbx->get(w.sandbox_id)) {
      failed = HarnessError::sandbox_workspace("workspace sandbox vanished after create");
    } else {
      // Files go in one after another, and the first failed write stops the rest.
      for (const RenderedFile& f : *files) {
        sandbox::Bytes data(f.content.begin(), f.content.end());
        sandbox::SandboxResult<void> wrote = co_await sandbox::harness_write_file(sbx, w.sandbox_id, f.path, std::move(data));
        if (!wrote) {
          failed = HarnessError::sandbox_workspace(wrote.error().display());
          break;
        }
      }
    }
  } catch (...) {
    // Only stored here, because co_await is not allowed inside a catch handler and the cleanup has
    // to await.
    thrown = std::current_exception();
  }
  if (!failed && !thrown) {
    // The spec is changed only once every file is in place, so a failed provisioning never leaves
    // it pointing at a destroyed sandbox.
    wire_sandbox_workspace(spec, w.sandbox_id);
    co_return Out(std::move(w));
  }
  // If the exception came from cancellation, the next co_await would throw again and skip the
  // cleanup; resetting the state lets it finish.
  if (thrown) co_await asio::this_coro::reset_cancellation_state();
  SandboxWorkspace discard = w;
  // Overrides a configured snapshot, so a partly filled sandbox does not enter the warm pool.
  discard.on_close = SandboxOnClose::Discard;
  co_await close_workspace(h, std::move(discard));
  if (thrown) std::rethrow_exception(thrown);
  co_return std::unexpected(std::move(*failed));
}

// Returns no error, so callers can use it on their failure paths without losing the error they are
// about to report.
asio::awaitable<void> close_workspace(AgentSdkHarnessRef h, SandboxWorkspace w) {
  sandbox::SandboxHarnessRef sbx = h->sandbox();
  if (!sbx) co_return;
  if (w.on_close == SandboxOnClose::Snapshot) {
    // The snapshot has to precede the destroy, which removes its source. If it fails, the sandbox
    // is still destroyed below.
    sandbox::SandboxResult<std::string> snap = co_await sandbox::harness_snapshot(sbx, w.sandbox_id);
    if (snap) {
      (void)sbx->put_warm(w.profile, std::move(*snap));
    } else {
      const std::string error = snap.error().display();
      log::warn(kLogTarget, "workspace snapshot failed", {{"sandbox_id", w.sandbox_id}, {"error", error}});
    }
  }
  sandbox::SandboxResult<void> gone = co_await sandbox::harness_destroy(sbx, w.sandbox_id);
  if (!gone) {
    const std::string error = gone.error().display();
    log::warn(kLogTarget, "workspace sandbox destroy failed", {{"sandbox_id", w.sandbox_id}, {"error", error}});
  }
}

// ---- runs ------------------------------------------------------------------------------------

namespace {

// Does the part of run_query that can fail once a workspace exists. It returns early freely,
// because its caller closes the workspace whatever the outcome.
asio::awaitable<HarnessResult<ResultSummary>> run_body(AgentSdkHarnessRef h, QueryRequest req,
                                                       std::optional<std::uint64_t> limit) {
  const std::string run_id = prefixed_id("agent-run-");
  // Copied for the log before req is moved into the backend call.
  const std::string model = req.options.model.value_or(std::string());
  log::info(kLogTarget, "agent-sdk run starting", {{"run_id", run_id}, {"model", model}});
  publish(h->sinks(), event::RunStarted{run_id, req.options.model, std::nullopt});
  SdkResult<MessageStreamBox> stream = co_await h->backend()->run(std::move(req));
  if (!stream) co_return std::unexpected(HarnessError::sdk(std::move(stream.error())));
  std::optional<ResultSummary> kept;
  for (;;) {
    std::optional<SdkResult<AgentSdkMessage>> item = co_await (*stream)->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(HarnessError::sdk(std::move(item->error())));
    // A later result replaces an earlier one, so the last summary is what the caller gets.
    if (auto summary = map_agent_sdk_message(**item, h->sinks())) kept = std::move(summary);
    // Checked after mapping, so the cost of the message just read is already in the harness
    // meter's total. The comparison is strict: with a limit of 500000, a total of 500000 passes
    // and 500001 ends the run. Without a limit the check is skipped.
    if (limit && *limit < h->meter().money_total_micro_usd()) {
      publish(h->sinks(), event::RunFinished{RunFinishReason::BudgetExhausted,
                                             kept ? kept->session_id : std::nullopt,
                                             kept ? kept->result : std::nullopt});
      co_return std::unexpected(HarnessError::budget_exhausted("money"));
    }
  }
  // A stream that ends without any result message is an error, as there is no summary to return.
  if (!kept) co_return std::unexpected(HarnessError::stream_closed());
  co_return std::move(*kept);
}

}  // namespace

asio::awaitable<HarnessResult<ResultSummary>> run_query(AgentSdkHarnessRef h, QueryRequest req) {
  // Comes first, so a bad directory is refused before a sandbox is created.
  if (auto ok = h->check_workdir(req.options); !ok) co_return std::unexpected(std::move(ok.error()));
  h->apply_defaults(req.options);
  if (!req.max_cost_usd) req.max_cost_usd = h->spec().default_max_cost_usd;
  std::optional<std::uint64_t> limit;
  // Converted to the meter's unit, so a maximum of 0.5 USD becomes 500000. If neither the request
  // nor the harness spec sets a maximum, the limit stays empty.
  if (req.max_cost_usd) limit = usd_to_micro(*req.max_cost_usd);
  // Runs before req is moved into run_body, since it may write the sandbox wiring into
  // req.options.
  HarnessResult<std::optional<SandboxWorkspace>> ws = co_await provision_workspace(h, req.options);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  std::optional<SandboxWorkspace> workspace = std::move(*ws);
  std::optional<HarnessResult<ResultSummary>> outcome;
  std::exception_ptr thrown;
  try {
    HarnessResult<ResultSummary> r = co_await run_body(h, std::move(req), limit);
    outcome = std::move(r);
  } catch (...) {
    thrown = std::current_exception();
  }
  // Reached on success, on error and after an exception alike, so a provisioned sandbox is closed
  // in each case.
  if (workspace) {
    if (thrown) co_await asio::this_coro::reset_cancellation_state();
    co_await close_workspace(h, std::move(*workspace));
  }
  if (thrown) std::rethrow_exception(thrown);
  // The outcome is set whenever nothing was thrown, so it can be dereferenced here.
  co_return std::move(*outcome);
}

// ---- sessions --------------------------------------------------------------------------------

asio::awaitable<HarnessResult<LiveSessionRef>> open_session(AgentSdkHarnessRef h, SessionSpec spec,
                                                            std::optional<std::string> initial_prompt) {
  if (auto ok = h->check_workdir(spec); !ok) co_return std::unexpected(std::move(ok.error()));
  h->apply_defaults(spec);
  const std::uint64_t max = h->spec_.max_concurrent_sessions;
  // Adds first and checks the previous value, so two openers cannot both take the last place. With
  // max 2 and two sessions open, the call returns 2, is undone below and refused. While that
  // happens, live_count can briefly read one too high.
  if (h->active_.fetch_add(1, std::memory_order_acq_rel) >= max) {
    h->active_.fetch_sub(1, std::memory_order_acq_rel);
    co_return std::unexpected(HarnessError::quota_reached(max));
  }
  // From here every exit gives the place back until keep is called, including exceptions.
  Place place(h->active_);
  std::optional<SandboxWorkspace> workspace;
  SessionHandleRef handle;
  std::optional<HarnessError> failed;
  LiveSessionRef live;
  std::exception_ptr thrown;
  try {
    HarnessResult<std::optional<SandboxWorkspace>> ws = co_await provision_workspace(h, spec);
    if (!ws) {
      failed = std::move(ws.error());
    } else {
      workspace = std::move(*ws);
      SdkResult<SessionHandleRef> opened = co_await h->backend()->open_session(std::move(spec), initial_prompt);
      if (!opened) {
        failed = HarnessError::sdk(std::move(opened.error()));
      } else {
        handle = std::move(*opened);
        // The session carries its own EventSinks, so its pump can publish without holding the
        // harness.
        live = std::make_shared<LiveSession>(LiveSession{handle->session_id(), handle, h->sinks()});
        if (workspace) h->put_workspace(live->id, *workspace);
        if (!h->add_session(live)) {
          // Two entries under one id could not be stopped apart: refuse the second.
          if (workspace) (void)h->take_workspace(live->id);
          failed = HarnessError::sdk(AgentSdkError::other("session id already open: " + live->id));
          live.reset();
        }
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (live && !thrown) {
    // The session is registered now, so its place belongs to it until stop_session. This comes
    // before the prompt is sent because a failed prompt leaves the session open, and an open
    // session must stay counted.
    place.keep();
    if (initial_prompt) {
      HarnessResult<void> sent = co_await send_query(live, std::move(*initial_prompt));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return live;
  }
  // As in provision_workspace, a pending cancellation would otherwise break off the closing steps
  // below.
  if (thrown) co_await asio::this_coro::reset_cancellation_state();
  if (live) {  // cancelled after registering
    h->remove_session(live->id);
    (void)h->take_workspace(live->id);
  }
  // The handle is closed before the sandbox its session was working in is destroyed. The result of
  // the close is dropped in favour of the earlier failure.
  if (handle) (void)co_await handle->close();
  if (workspace) co_await close_workspace(h, std::move(*workspace));
  if (thrown) std::rethrow_exception(thrown);
  // Without an exception, reaching this point means live is empty, and each path that leaves it
  // empty has set failed.
  co_return std::unexpected(std::move(*failed));
}

asio::awaitable<HarnessResult<void>> send_query(LiveSessionRef s, std::string prompt) {
  // The prompt goes out before the pump asks for the stream, and a failed send starts no pump.
  SdkResult<void> sent = co_await s->handle->send(std::move(prompt));
  if (!sent) co_return std::unexpected(HarnessError::sdk(std::move(sent.error())));
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The detached pump owns a reference to the session, so the session outlives its removal from
  // the registry while the pump is reading. Success here means the prompt was sent, not that it
  // was answered.
  rt::spawn(ex, pump_session_stream(std::move(s))).detach();
  co_return HarnessResult<void>{};
}

asio::awaitable<HarnessResult<void>> stop_session(AgentSdkHarnessRef h, std::string id) {
  LiveSessionRef s = h->find_session(id);
  if (!s) co_return std::unexpected(HarnessError::session_not_found(std::move(id)));
  // The result is held rather than returned at once, so a failed close still lets the session be
  // unregistered and its sandbox closed.
  SdkResult<void> closed = co_await s->handle->close();
  h->remove_session(id);
  // Sessions with a local workspace have no entry here and skip this step.
  if (std::optional<SandboxWorkspace> w = h->take_workspace(id)) co_await close_workspace(h, std::move(*w));
  // Gives back the place that open_session kept, after the cleanup, so a new session cannot use it
  // while the old sandbox is still being closed.
  h->active_.fetch_sub(1, std::memory_order_acq_rel);
  if (!closed) co_return std::unexpected(HarnessError::sdk(std::move(closed.error())));
  co_return HarnessResult<void>{};
}

}  // namespace nuvro::agent_sdk
