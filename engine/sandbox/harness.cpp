/*
 * Keeps live instances in a lock-sharded registry and runs coroutine flows that look up a handle,
 * then await the backend or the instance with no lock held. Creating and forking share one order:
 * reserve a slot, await the new instance, register it, keep the slot, emit the event. Destroying
 * unregisters and releases the slot before its await. The one-shot run bypasses registry and
 * counter but shares its exec reporting with registered runs. The placement picker and the warm
 * pool stand beside these flows, which call neither.
 */
#include "engine/sandbox/harness.hpp"

#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/sandbox/mock.hpp"

namespace nuvro::sandbox {

namespace {

constexpr std::string_view kLogTarget = "nuvro_agents_sandbox_harness::harness";
constexpr const char kUnavailable[] = "requested sandbox backend is not available on this harness";

// Whole milliseconds, rounded down: 1.9 ms gives 1. The zero check comes before the cast to
// unsigned, where a negative span would become a huge number.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Runs the request on `instance` and reports it as a registered exec does.
asio::awaitable<SandboxResult<ExecResult>> exec_reporting(const SandboxHarness& h, const std::string& id,
                                                          SandboxInstance& instance, ExecRequest req) {
  // The language is read here because the request is moved into exec below. The reference
  // parameters stay valid across the await since both callers hold the objects in their own
  // coroutine frames until this finishes.
  h.emit(event::ExecStarted{id, req.language});
  const auto start = std::chrono::steady_clock::now();
  SandboxResult<ExecResult> r = co_await instance.exec(std::move(req));
  if (!r) {
    h.emit(event::ExecError{id, r.error().display()});
    co_return r;
  }
  h.emit(event::ExecEnded{id, r->exec_id, r->exit_code, elapsed_ms_since(start)});
  co_return r;
}

}  // namespace

// ---- placement -------------------------------------------------------------------------------

std::optional<std::string> BestFitScheduler::pick(const SandboxResources& need, std::optional<std::string_view> affinity,
                                                  std::span<const PlacementCandidate> candidates) const {
  // One pass that keeps the best candidate so far. Say the need is 2 vCPUs and 1024 MB, and A has
  // 4 and 8192 free, B 4 and 2048. Without affinity B replaces A, as it leaves less memory over.
  // If only A carries the affinity tag, A stays, because the tag is compared before memory.
  const PlacementCandidate* best = nullptr;
  bool best_affine = false;
  for (const PlacementCandidate& c : candidates) {
    // Both resources must fit; an exact fit counts as room.
    if (c.free_vcpus < need.vcpus || c.free_memory_mb < need.memory_mb) continue;
    bool affine = false;
    if (affinity)
      for (const std::string& t : c.tags)
        if (t == *affinity) affine = true;
    bool better = !best;
    if (best) {
      if (affine != best_affine) better = affine;
      else if (c.free_memory_mb != best->free_memory_mb) better = c.free_memory_mb < best->free_memory_mb;
      else better = c.free_vcpus < best->free_vcpus;
    }
    if (better) {
      best = &c;
      best_affine = affine;
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// ---- the harness -----------------------------------------------------------------------------

SandboxHarness::SandboxHarness(SandboxBackendRef backend, SandboxSchedulerRef scheduler, SandboxHarnessConfig config,
                               rt::broadcast::Sender<SandboxEvent> events)
    : backend_(std::move(backend)), scheduler_(std::move(scheduler)), config_(config), events_(std::move(events)) {}

Result<SandboxHarnessRef> SandboxHarness::make(SandboxBackendRef backend, SandboxSchedulerRef scheduler,
                                               SandboxHarnessConfig config) {
  // Half the range keeps the rounding below defined: std::bit_ceil needs a result that fits its
  // type, and the next power of two above this limit still does. A capacity of 100 becomes 128,
  // while 256 stays; the stored config keeps the number as given.
  constexpr std::uint64_t kMaxCapacity = std::numeric_limits<std::size_t>::max() >> 1;
  if (config.event_capacity == 0 || config.event_capacity > kMaxCapacity)
    return fail(CoreError::harness("sandbox event capacity must be between 1 and " + std::to_string(kMaxCapacity) +
                                   ", got " + std::to_string(config.event_capacity)));
  // The first receiver goes at once: nobody listens until someone subscribes.
  auto [tx, rx] = rt::broadcast::channel<SandboxEvent>(std::bit_ceil(std::size_t(config.event_capacity)),
                                                      {kLogTarget, "SandboxEventStream"});
  return SandboxHarnessRef(new SandboxHarness(std::move(backend), std::move(scheduler), config, std::move(tx)));
}

SandboxHarnessRef SandboxHarness::local_default() {
  auto h = make(std::make_shared<MockSandboxBackend>(), std::make_shared<BestFitScheduler>(), SandboxHarnessConfig{});
  // Dereferenced without a check because the default capacity of 256 lies within the accepted
  // range, the one condition make tests.
  return std::move(*h);
}

// Compares names only; whether the backend is currently available is not asked.
SandboxResult<void> SandboxHarness::check_backend(const SandboxBackendSel& sel) const {
  std::string_view needed;
  switch (sel.kind) {
    case SandboxBackendSel::Kind::Auto: return {};
    case SandboxBackendSel::Kind::Mock: needed = "mock"; break;
    case SandboxBackendSel::Kind::Docker: needed = "docker"; break;
    case SandboxBackendSel::Kind::Firecracker: needed = "firecracker"; break;
    case SandboxBackendSel::Kind::Remote: needed = "remote"; break;
  }
  if (backend_->name() == needed) return {};
  return std::unexpected(SandboxError::unsupported(kUnavailable));
}

// An id hashes to the same shard each time, so lookup, insert and removal of one id meet on one
// lock, while ids in different shards do not block each other.
SandboxHarness::Shard& SandboxHarness::shard(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

// The returned handle shares ownership, so a flow can go on using the instance after another task
// has removed the id. An unknown id gives null.
SandboxInstanceRef SandboxHarness::get(const std::string& id) const {
  Shard& s = shard(id);
  std::shared_lock lk(s.m);
  auto it = s.map.find(id);
  return it == s.map.end() ? nullptr : it->second;
}

void SandboxHarness::insert(const std::string& id, SandboxInstanceRef instance) {
  SandboxInstanceRef old;
  Shard& s = shard(id);
  {
    std::unique_lock lk(s.m);
    // An id already present is not an error: the new instance takes its place and the old handle
    // is carried out of the locked block.
    auto [it, fresh] = s.map.try_emplace(id, instance);
    if (!fresh) old = std::exchange(it->second, std::move(instance));
  }
  // `old` is released here, outside the lock.
}

SandboxInstanceRef SandboxHarness::remove(const std::string& id) {
  Shard& s = shard(id);
  std::unique_lock lk(s.m);
  auto it = s.map.find(id);
  if (it == s.map.end()) return nullptr;
  // Moved out before the erase so that the instance's destructor cannot run under the shard lock.
  SandboxInstanceRef out = std::move(it->second);
  s.map.erase(it);
  return out;
}

// Locks one shard at a time, so with concurrent inserts and removals the sum may match no single
// moment.
std::size_t SandboxHarness::registry_len() const {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    std::shared_lock lk(s.m);
    n += s.map.size();
  }
  return n;
}

std::optional<std::string> SandboxHarness::take_warm(SandboxProfile p) {
  std::lock_guard lk(warm_m_);
  // Uses find so that asking for a profile never stored adds no empty queue.
  auto it = warm_.find(p);
  if (it == warm_.end() || it->second.empty()) return std::nullopt;
  std::string id = std::move(it->second.front());
  it->second.pop_front();
  return id;
}

// False means the queue is full and the id was not stored. With a limit of 4 the fifth id is
// refused, and with 0 each one is.
bool SandboxHarness::put_warm(SandboxProfile p, std::string snapshot_id) {
  std::lock_guard lk(warm_m_);
  auto& q = warm_[p];
  if (q.size() >= config_.max_warm_per_profile) return false;
  q.push_back(std::move(snapshot_id));
  return true;
}

void SandboxHarness::emit(SandboxEvent e) const {
  (void)events_.send(std::move(e));
}

SandboxResult<SandboxHarness::Slot> SandboxHarness::reserve_slot() {
  // Counts first and checks after, so two tasks cannot both take the last slot. With a ceiling of
  // 64, a previous value of 63 succeeds and 64 is undone. A refused attempt can briefly show in
  // live_count.
  const std::uint64_t before = live_.fetch_add(1, std::memory_order_acq_rel);
  if (before >= config_.max_concurrent) {
    live_.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(SandboxError::budget_violation("max concurrent sandboxes (" +
                                                          std::to_string(config_.max_concurrent) + ") reached"));
  }
  // The slot points into this harness and must not outlive it; the flows ensure that by holding
  // the shared handle.
  return Slot(&live_);
}

// ---- flows -----------------------------------------------------------------------------------

asio::awaitable<SandboxResult<SandboxInfo>> harness_create(SandboxHarnessRef h, SandboxProfile profile,
                                                           SandboxBackendSel sel,
                                                           std::optional<SandboxResources> resources,
                                                           std::optional<std::string> from_snapshot) {
  if (auto ok = h->check_backend(sel); !ok) co_return std::unexpected(std::move(ok.error()));
  SandboxResult<SandboxHarness::Slot> slot = h->reserve_slot();
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  SandboxSpec spec;
  spec.limits = resolve_limits(profile, resources);
  spec.backend = std::move(sel);
  spec.from_snapshot = std::move(from_snapshot);
  spec.profile = profile;
  // A failure or a cancellation here drops the slot, which gives it back.
  SandboxResult<SandboxInstanceBox> made = co_await h->backend()->provision(std::move(spec));
  if (!made) co_return std::unexpected(std::move(made.error()));
  SandboxInstanceRef instance(std::move(*made));
  // Copied before the handle moves into the registry, from where another task may remove the
  // instance at once.
  SandboxInfo info = instance->info();
  h->insert(info.id, std::move(instance));
  // Only after the insert: until then an exception still gives the slot back. From here the
  // registered sandbox owns it, and harness_destroy releases it.
  slot->keep();
  h->emit(event::Created{info.id, info.profile, info.boot_ms});
  co_return info;
}

asio::awaitable<SandboxResult<ExecResult>> harness_exec(SandboxHarnessRef h, std::string id, ExecRequest req) {
  SandboxInstanceRef instance = h->get(id);
  if (!instance) co_return std::unexpected(SandboxError::not_found(std::move(id)));
  co_return co_await exec_reporting(*h, id, *instance, std::move(req));
}

asio::awaitable<SandboxResult<ExecResult>> harness_run_once(SandboxHarnessRef h, ExecRequest req,
                                                            std::optional<SandboxProfile> profile,
                                                            SandboxBackendSel sel) {
  if (auto ok = h->check_backend(sel); !ok) co_return std::unexpected(std::move(ok.error()));
  const SandboxProfile p = profile.value_or(one_shot_profile(req.language));
  // Checked before provisioning, so a refused language starts no instance and emits no event.
  if (!profile_permits(p, req.language)) co_return std::unexpected(SandboxError::profile_refuses(p, req.language));
  SandboxSpec spec;
  spec.limits = resolve_limits(p, std::nullopt);
  spec.backend = std::move(sel);
  spec.profile = p;
  SandboxResult<SandboxInstanceBox> made = co_await h->backend()->provision(std::move(spec));
  if (!made) co_return std::unexpected(std::move(made.error()));
  SandboxInstanceRef instance(std::move(*made));
  const std::string id = instance->info().id;
  h->emit(event::Created{id, instance->info().profile, instance->info().boot_ms});
  SandboxResult<ExecResult> outcome = co_await exec_reporting(*h, id, *instance, std::move(req));
  // Reached whether the run gave a result or an error value. A failed destroy is only logged, and
  // the caller still gets the outcome of the run.
  SandboxResult<void> gone = co_await instance->destroy();
  if (gone) {
    h->emit(event::Destroyed{id});
  } else {
    const std::string error = gone.error().display();
    log::warn(kLogTarget, "one-shot sandbox destroy failed", {{"id", id}, {"error", error}});
  }
  co_return outcome;
}

asio::awaitable<SandboxResult<SandboxInfo>> harness_fork(SandboxHarnessRef h, std::string id) {
  // Holding the parent's handle keeps it alive through the fork even if its id is destroyed
  // meanwhile.
  SandboxInstanceRef parent = h->get(id);
  if (!parent) co_return std::unexpected(SandboxError::not_found(std::move(id)));
  SandboxResult<SandboxHarness::Slot> slot = h->reserve_slot();
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  SandboxResult<SandboxInstanceBox> made = co_await parent->fork();
  if (!made) co_return std::unexpected(std::move(made.error()));
  SandboxInstanceRef child(std::move(*made));
  SandboxInfo info = child->info();
  // The Forked event needs a snapshot name, so a missing or empty one is replaced by a generated
  // id. It goes into this copy, which is returned, and not into the child's own info.
  if (!info.from_snapshot || info.from_snapshot->empty()) info.from_snapshot = prefixed_id("snap-");
  h->insert(info.id, std::move(child));
  slot->keep();
  h->emit(event::Forked{id, info.id, *info.from_snapshot});
  co_return info;
}

asio::awaitable<SandboxResult<std::string>> harness_snapshot(SandboxHarnessRef h, std::string id) {
  SandboxInstanceRef instance = h->get(id);
  if (!instance) co_return std::unexpected(SandboxError::not_found(std::move(id)));
  co_return co_await instance->snapshot();
}

asio::awaitable<SandboxResult<void>> harness_destroy(SandboxHarnessRef h, std::string id) {
  // Removal decides the winner: of two concurrent calls for one id, one gets the handle and the
  // other reports not found, so the slot is released once. As the id is gone before the await, a
  // failed destroy cannot be retried through it.
  SandboxInstanceRef instance = h->remove(id);
  if (!instance) co_return std::unexpected(SandboxError::not_found(std::move(id)));
  h->release_slot();
  SandboxResult<void> r = co_await instance->destroy();
  if (!r) co_return r;
  h->emit(event::Destroyed{std::move(id)});
  co_return r;
}

asio::awaitable<SandboxResult<void>> harness_write_file(SandboxHarnessRef h, std::string id, std::string path,
                                                        Bytes data) {
  SandboxInstanceRef instance = h->get(id);
  if (!instance) co_return std::unexpected(SandboxError::not_found_unnamed());
  co_return co_await instance->write_file(std::move(path), std::move(data));
}

// Like the write above, it works on a shared handle outside the registry lock and emits no event.
asio::awaitable<SandboxResult<Bytes>> harness_read_file(SandboxHarnessRef h, std::string id, std::string path) {
  SandboxInstanceRef instance = h->get(id);
  if (!instance) co_return std::unexpected(SandboxError::not_found_unnamed());
  co_return co_await instance->read_file(std::move(path));
}

}  // namespace nuvro::sandbox
