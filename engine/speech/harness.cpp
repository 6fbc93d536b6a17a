/*
 * Runs one recognition from audio input to finished conversation and lets subscribers follow it as
 * events. SttHarness::run builds the source, opens a session and hands both to a spawned actor
 * task, whose output comes back over a channel that the loop strategy reads step by step.
 * Termination is checked between steps, and the actor is stopped and joined before the result is
 * returned. SttEventStream is the subscriber's side, sharing one receiver among readers that take
 * turns.
 */
#include "engine/speech/harness.hpp"

#include "engine/rt/broadcast_next.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/ids.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/rt/task.hpp"
#include "engine/speech/event_writer.hpp"
#include "engine/speech/record_fields.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

std::string_view DiarizationPolicy::name() const {
  switch (kind) {
    case Kind::Off: return "off";
    case Kind::Backend: return "backend";
    case Kind::Layered: return "layered";
  }
  return "backend";
}

std::string_view voice_mode_name(SttVoiceMode m) { return m == SttVoiceMode::Live ? "live" : "turn_based"; }

// ---- events ----------------------------------------------------------------------------------

std::string_view SttHarnessEvent::kind() const {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives in
  // SttHarnessEvent; reordering one without the other mislabels events.
  static constexpr std::string_view kNames[] = {"started",  "partial",  "utterance_committed",
                                                "speaker_changed", "utterance_end", "metadata",
                                                "diarization_warning", "finished", "error"};
  return kNames[value.index()];
}

Result<Json> SttHarnessEvent::to_json() const {
  Json o = record_begin();
  if (auto r = write_stt_event(o, *this); !r) return fail(r.error());
  return o;
}

// The receiver lives in shared state so that a pending read or a Held item can keep it alive after
// the stream object is gone.
SttEventStream::SttEventStream(rt::broadcast::Receiver<SttHarnessEvent> rx) : state_(std::make_shared<State>()) {
  state_->rx = std::move(rx);
}

// Takes the state by value, which keeps it alive while the read is suspended. The permit is
// acquired before either the returned slot or the receiver is touched, and it travels out in Held,
// so the next reader waits until the holder lets it go. An empty item means the channel has
// closed.
asio::awaitable<SttEventStream::Held> SttEventStream::recv_on(std::shared_ptr<State> st) {
  Held out;
  out.turn = co_await st->permit.lock();
  // An aliasing pointer: it points at the returned slot but owns the whole State. An event stored
  // there is the next one read.
  out.back = std::shared_ptr<std::optional<SttHarnessEvent>>(st, &st->returned);
  // An event that was put back is older than anything still in the receiver, so it goes first to
  // keep the order.
  if (st->returned) {
    out.item = std::exchange(st->returned, std::nullopt);
    co_return out;
  }
  for (;;) {
    auto next = co_await st->rx.recv();
    if (next) {
      out.item = std::move(*next);
      co_return out;
    }
    if (next.error().kind == rt::broadcast::RecvError::Kind::Closed) co_return out;
    // Lagged: go on from the oldest event still kept.
  }
}

asio::awaitable<SttEventStream::Held> SttEventStream::recv_held() const { return recv_on(state_); }

// The form of recv_on that does not wait. It gives nullopt when another reader has the permit or
// when nothing can be taken now; in the second case the permit is released on return.
std::optional<SttEventStream::Held> SttEventStream::try_recv_held() const {
  auto permit = state_->permit.try_lock();
  if (!permit) return std::nullopt;
  std::optional<SttHarnessEvent> item = std::exchange(state_->returned, std::nullopt);
  if (!item) {
    auto next = rt::broadcast::try_next_skipping_lag(state_->rx);
    if (!next) return std::nullopt;
    item = std::move(*next);
  }
  Held out;
  out.turn = std::move(*permit);
  out.back = std::shared_ptr<std::optional<SttHarnessEvent>>(state_, &state_->returned);
  out.item = std::move(item);
  return out;
}

asio::awaitable<std::optional<SttHarnessEvent>> SttEventStream::recv() const {
  auto op = recv_on(state_);
  Held h = co_await std::move(op);
  co_return std::move(h.item);
}

// ---- harness ---------------------------------------------------------------------------------

SttHarness::SttHarness(SttHarnessSpec spec, SpeechToTextHandle engine, AudioInput audio,
                       std::unique_ptr<SttLoopStrategy> loop, std::unique_ptr<SttTermination> termination)
    : spec_(std::move(spec)),
      engine_(std::move(engine)),
      loop_(std::move(loop)),
      termination_(std::move(termination)),
      events_(rt::broadcast::channel<SttHarnessEvent>(kEventCapacity,
                                                      {"nuvro_agents_stt_harness::harness", "SttEventStream"}).first),
      audio_(std::move(audio)) {}

SttEventStream SttHarness::subscribe() const { return SttEventStream(events_.subscribe()); }

// Reports progress on bus_, separately from the events that subscribers of events_ receive.
void SttHarness::publish(const SttHarnessState& state, const std::string& run_id, std::string outcome) const {
  bus_.emit_in_run(observe::HarnessIteration{spec_.id, state.iteration, std::move(outcome), state.token_budget},
                   run_id, std::nullopt);
}

namespace {

// The handle is a by-value parameter, so this coroutine's frame keeps the engine alive until
// open_stream completes.
asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_session(SpeechToTextHandle engine,
                                                                             StreamOptions options) {
  auto op = engine->open_stream(std::move(options));
  co_return co_await std::move(op);
}

// Decoding blocks, so it runs on the blocking pool.
asio::awaitable<HarnessResult<std::unique_ptr<AudioSource>>> build_source(AudioInput input) {
  auto op = rt::spawn_blocking([input = std::move(input)]() mutable { return PcmAudioSource::from_input(std::move(input)); });
  co_return co_await std::move(op);
}

// Both arguments are references and must outlive the step; run awaits it within the iteration that
// owns ctx.
asio::awaitable<HarnessResult<SttStepOutcome>> run_step(SttLoopStrategy& loop, StepContext& ctx) {
  auto op = loop.step(ctx);
  co_return co_await std::move(op);
}

// Tells the actor to stop whichever way the run ends.
struct StopOnExit {
  // Shared with the actor task, which may still be running when the frame of run is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() {
    if (flag) flag->store(true, std::memory_order_release);
  }
};

}  // namespace

asio::awaitable<HarnessResult<SttConversation>> SttHarness::run() const {
  std::optional<AudioInput> input;
  {
    // The lock covers only the exchange and is released before the first co_await. Of two
    // concurrent runs one gets the audio and the other the config error; a run that fails later
    // has still used it up.
    std::lock_guard lk(audio_m_);
    input = std::exchange(audio_, std::nullopt);
  }
  if (!input) co_return harness_fail(SttHarnessError::config("audio source already consumed by a previous run()"));

  rt::broadcast::Sender<SttHarnessEvent> events = events_;
  const std::string run_id = prefixed_id("run-");
  SttHarnessState state;
  state.conversation.id = spec_.id + ":" + run_id;
  state.conversation.backend = engine_->backend_kind();
  state.token_budget = spec_.token_budget;

  auto building = build_source(std::move(*input));
  auto source = co_await std::move(building);
  if (!source) co_return harness_fail(std::move(source.error()));

  StreamOptions options = spec_.stream;
  // The source's own format fills in only when the spec names none. It has to be read here, before
  // the source moves into the actor.
  if (!options.format) options.format = (*source)->format();
  auto opening = open_session(engine_, std::move(options));
  auto session = co_await std::move(opening);
  if (!session) co_return harness_fail(SttHarnessError::stt(std::move(session.error())));

  // What the run needs from the capabilities is taken now, while it still owns the session; the
  // actor task owns it afterwards.
  const Capabilities& caps = (*session)->capabilities();
  DiarizationContext dc;
  dc.policy = spec_.diarization;
  dc.support = caps.diarization;
  SessionActorConfig actor_config;
  actor_config.stream_ends_at_close = !caps.requires_network;
  actor_config.finish_timeout_ms = spec_.finish_timeout_ms;

  // A mismatch between policy and backend only warns, and the run goes on. The warning is sent
  // before Started.
  if (dc.policy.kind == DiarizationPolicy::Kind::Backend && dc.support == DiarizationSupport::None) {
    (void)events.send({SttHarnessEvent::DiarizationWarning{
        "backend diarization requested, but the backend reports DiarizationSupport::None \xe2\x80\x94 turns will have "
        "no speaker"}});
  } else if (dc.policy.kind == DiarizationPolicy::Kind::Layered && dc.support != DiarizationSupport::None) {
    (void)events.send(
        {SttHarnessEvent::DiarizationWarning{"layered diarization requested, but the backend already diarizes"}});
  }

  auto [forward_tx, forward_rx] = rt::mpsc::unbounded<ForwardedItem>();
  std::optional<rt::mpsc::UnboundedSender<CapturedBlock>> capture_tx;
  // Only the layered policy gets a capture channel; otherwise the actor receives an empty sender
  // and dc.captured is not set here.
  if (dc.policy.kind == DiarizationPolicy::Kind::Layered) {
    auto [ctx, crx] = rt::mpsc::unbounded<CapturedBlock>();
    capture_tx = std::move(ctx);
    dc.captured = std::move(crx);
  }
  // Declared before the actor is spawned, so that every later way out of this coroutine, an early
  // return or an exception included, raises the flag.
  StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
  const auto exec = co_await asio::this_coro::executor;
  auto actor_task = run_session_actor(std::move(*source), std::move(*session), std::move(forward_tx),
                                      std::move(capture_tx), stop.flag, actor_config);
  rt::JoinHandle<void> actor = rt::spawn(exec, std::move(actor_task));
  SessionActorHandle handle{std::move(forward_rx)};

  (void)events.send({SttHarnessEvent::Started{std::string(engine_->backend_kind().name()), std::string(dc.policy.name())}});
  publish(state, run_id, "stt_open");

  std::string reason;
  for (;;) {
    // Checked before each step, the first included, so a condition that already holds at iteration
    // 0 ends the run with no step taken.
    if (auto why = termination_->check(state)) {
      publish(state, run_id, "terminated:" + *why);
      reason = std::move(*why);
      break;
    }
    ++state.iteration;
    StepContext ctx{state, handle, dc, events};
    auto stepping = run_step(*loop_, ctx);
    auto outcome = co_await std::move(stepping);
    // A failed run drops the actor unjoined; StopOnExit keeps it from pushing the rest.
    if (!outcome) co_return harness_fail(std::move(outcome.error()));
    // A step that reports Done ends the run without another termination check, and the reason is
    // then "stream_end" whatever the step's label; the label goes into the history and the bus
    // report.
    const bool done = outcome->kind == SttStepOutcome::Kind::Done;
    if (done) state.done = true;
    state.history.push_back({outcome->label, state.iteration, now_ms()});
    publish(state, run_id, done ? "done:" + outcome->label : outcome->label);
    if (done) {
      reason = "stream_end";
      break;
    }
  }

  // The flag goes up and the receiver is dropped before the join. Joining first would wait for an
  // actor that has not yet been told to stop.
  stop.flag->store(true, std::memory_order_release);
  handle.items = {};
  auto joining = actor.join();
  (void)co_await std::move(joining);

  // The count and the audio length are read before the conversation is moved out below. Finished
  // is sent after the join, and a run that returned early with an error does not reach it.
  const auto turn_count = static_cast<std::uint64_t>(state.conversation.turns.size());
  (void)events.send({SttHarnessEvent::Finished{std::move(reason), turn_count, state.conversation.total_audio_secs}});
  co_return std::move(state.conversation);
}

}  // namespace nuvro::speech
