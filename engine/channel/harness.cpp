/*
 * Runs the life of channels and threads: attaching builds a provider, gate, queue and worker into
 * one map entry, and detaching takes that entry out and winds it down. The operations are static
 * coroutines holding their own reference to the core, so they do not depend on the harness object,
 * except shutdown, which goes back to it for the inbound task. Store writes come before the
 * matching event, so a store failure returns its error and emits nothing.
 */
#include "engine/channel/harness.hpp"

#include <utility>

#include "engine/base/clock.hpp"
#include "engine/rt/rt.hpp"

namespace nuvro::channel {

ChannelHarness::ChannelHarness(ChannelHarnessConfig config, rt::Runtime& runtime) {
  auto core = std::make_shared<HarnessCore>();
  core->default_target = std::move(config.default_target);
  core->max_history = config.max_history;
  core->thread_option = config.thread_option;
  core->artifact_registry = std::move(config.artifact_registry);
  core->store = config.store ? std::move(config.store) : make_in_memory_store();
  core->runtime = &runtime;
  auto [tx, rx] = rt::mpsc::bounded<InboundBox>(kInboundCapacity);
  core->inbound_tx = std::move(tx);
  core_ = core;
  // The loop holds the core and the core holds a sender of the loop's own queue, so the queue
  // cannot close by itself while the loop runs. That is why the destructor and shutdown abort the
  // task.
  auto loop = inbound_loop(std::move(core), std::move(rx));
  inbound_ = rt::spawn(runtime, std::move(loop));
}

ChannelHarness::~ChannelHarness() {
  if (auto inbound = take_inbound()) inbound->abort();
  // The attached channels' tasks hold the core, and the core their queue's sending end: let
  // each wind down so the core, and with it the event channel, goes once their work is done.
  for (AttachedChannel& ch : core_->providers.take_all()) {
    ch.provider_handle.request_stop();
    ch.outbound_tx = {};
  }
}

std::optional<rt::JoinHandle<void>> ChannelHarness::take_inbound() {
  std::lock_guard lk(inbound_m_);
  std::optional<rt::JoinHandle<void>> out;
  // Swapping leaves inbound_ empty, where a move would leave it engaged with a moved-from handle;
  // of shutdown and the destructor, only the first to come gets the task.
  out.swap(inbound_);
  return out;
}

ChannelHarness::Op<void> ChannelHarness::shutdown() { return shutdown_on(core_, this); }

// Reads `owner` after the detaches, so the harness must outlive the whole operation. A failed
// detach returns with the inbound task still running and its handle in place; channels already
// detached are out of the map, so another call goes on with the rest.
ChannelHarness::Op<void> ChannelHarness::shutdown_on(HarnessCoreRef core, ChannelHarness* owner) {
  for (std::string& id : core->providers.keys()) {
    auto detached = detach_on(core, std::move(id));
    auto r = co_await std::move(detached);
    if (!r) co_return r;
  }
  if (auto inbound = owner->take_inbound()) {
    inbound->abort();
    (void)co_await inbound->join();
  }
  co_return ChannelResult<void>{};
}

// Without the '#' check, channel "a" with peer "b#c" and channel "a#b" with peer "c" would both
// give thread id "a#b#c". The provider starts only after the record is stored, and the channel
// enters the map only after the start succeeds.
ChannelHarness::Op<void> ChannelHarness::attach_on(HarnessCoreRef core, ChannelRecord spec,
                                                   ChannelProviderRef provider) {
  // The thread id joins channel and peer with "#": a channel id holding one would let a peer's
  // messages land in another channel's conversation.
  if (spec.id.find('#') != std::string::npos)
    co_return fail(ChannelError::config("channel id must not contain '#': " + spec.id));
  if (core->providers.contains(spec.id)) co_return fail(ChannelError::duplicate_channel(spec.id));
  auto put = core->store->put_channel(spec);
  if (auto r = co_await std::move(put); !r) co_return r;
  auto start = provider->start(core->inbound_tx);
  auto handle = co_await std::move(start);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto [tx, rx] = rt::mpsc::bounded<OutboundBox>(kOutboundCapacity);
  auto gate = std::make_shared<OutboundGate>();
  // The worker gets its copy of the gate before the queue takes this one by move. Both must share
  // one gate, as it counts jobs from queueing until the worker takes them.
  auto worker = outbound_worker(core, provider, spec.id, gate, std::move(rx));
  AttachedChannel entry{provider, std::move(*handle), OutboundQueue(std::move(tx), std::move(gate)),
                        rt::spawn(*core->runtime, std::move(worker))};
  std::optional<AttachedChannel> replaced = core->providers.insert(spec.id, std::move(entry));
  replaced.reset();
  core->events.emit(ProviderConnected{provider->kind(), spec.id});
  // Publishing is a side record: its result is dropped, so attach succeeds whatever the registry
  // answers.
  if (core->artifact_registry) {
    registry::ArtifactRecord rec;
    rec.kind = registry::ArtifactKind::Channel;
    rec.id = spec.id;
    rec.version = Version{0, 1, 0, {}, {}};
    rec.payload = spec.to_json();
    rec.published_at_ms = now_ms_signed();
    (void)core->artifact_registry->publish(std::move(rec));
  }
  co_return ChannelResult<void>{};
}

ChannelHarness::Op<void> ChannelHarness::detach_on(HarnessCoreRef core, std::string channel_id) {
  // Taking the entry out first means a second detach of the same id gets unknown_channel instead
  // of joining the same tasks.
  std::optional<AttachedChannel> entry = core->providers.take(channel_id);
  if (!entry) co_return fail(ChannelError::unknown_channel(channel_id));
  entry->provider_handle.request_stop();
  (void)co_await entry->provider_handle.task.join();
  // Must come before the join below: the worker ends only when its queue is closed and drained, so
  // joining while this sending end is held would wait forever.
  entry->outbound_tx = {};
  (void)co_await entry->outbound_worker.join();
  core->events.emit(ProviderDisconnected{entry->provider->kind(), channel_id, "detached"});
  co_return ChannelResult<void>{};
}

ChannelHarness::Op<LiveThreadRef> ChannelHarness::open_thread_on(HarnessCoreRef core, std::string channel_id,
                                                                 std::string peer, ThreadTarget target) {
  if (!core->providers.contains(channel_id)) co_return fail(ChannelError::unknown_channel(channel_id));
  ThreadRecord record = ThreadRecord::make(channel_id, peer, std::move(target));
  record.max_history = core->max_history;
  record.option = core->thread_option;
  const std::string id = record.id;
  LiveThreadRef built;
  // A thread already live keeps its record and history and only changes target. The record's lock
  // is released when the lambda returns, before the store is awaited.
  const bool live = core->threads.visit(id, [&](const LiveThreadRef& t) {
    std::unique_lock lk(t->lock);
    t->record.target = record.target;
    built = t;
  });
  if (!live) {
    built = std::make_shared<LiveThread>(record);
    core->threads.insert(id, built);
  }
  auto put = core->store->put_thread(std::move(record));
  if (auto r = co_await std::move(put); !r) co_return std::unexpected(std::move(r.error()));
  core->events.emit(ThreadOpened{id, std::move(channel_id), std::move(peer)});
  // Closed in the meantime: the thread built here is still the caller's.
  if (auto now = core->threads.get(id)) co_return std::move(*now);
  co_return built;
}

ChannelHarness::Op<std::vector<ThreadSummary>> ChannelHarness::list_threads_on(HarnessCoreRef core,
                                                                              std::string channel_id) {
  auto listed = core->store->list_threads(std::move(channel_id));
  auto threads = co_await std::move(listed);
  if (!threads) co_return threads;
  // Threads that are not live keep the history_len the store gave.
  for (ThreadSummary& t : *threads)
    core->threads.visit(t.id, [&](const LiveThreadRef& live) {
      std::shared_lock lk(live->lock);
      t.history_len = live->record.history.size();
    });
  co_return threads;
}

// The thread leaves the live map first, so if the store then fails it is no longer live, yet no
// ThreadClosed is sent. An id that is not live still goes to the store, whose answer decides the
// result.
ChannelHarness::Op<void> ChannelHarness::close_thread_on(HarnessCoreRef core, std::string thread_id) {
  (void)core->threads.take(thread_id);
  auto removed = core->store->remove_thread(thread_id);
  if (auto r = co_await std::move(removed); !r) co_return r;
  core->events.emit(ThreadClosed{std::move(thread_id), "closed"});
  co_return ChannelResult<void>{};
}

}  // namespace nuvro::channel
