#pragma once
// The one place where sandboxes live: a backend, a registry of live sandboxes keyed by id, a
// counter with a fixed ceiling, a warm pool of snapshot ids per profile and a broadcast channel
// of lifecycle events. The flows below are what the Python client and the agent-SDK workspaces
// run on it; each takes a shared handle, so the harness lives as long as any flow using it.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/sandbox/backend.hpp"
#include "engine/sandbox/records.hpp"

namespace nuvro::sandbox {

struct SandboxHarnessConfig {
  std::uint64_t event_capacity = 256;
  std::uint64_t max_concurrent = 64;
  std::uint64_t max_warm_per_profile = 4;
};

// ---- placement -------------------------------------------------------------------------------

struct PlacementCandidate {
  std::string id;
  std::vector<std::string> tags;
  std::uint32_t free_vcpus = 0;
  std::uint32_t free_memory_mb = 0;
};

class SandboxScheduler {
 public:
  virtual ~SandboxScheduler() = default;
  virtual std::optional<std::string> pick(const SandboxResources& need, std::optional<std::string_view> affinity,
                                          std::span<const PlacementCandidate> candidates) const = 0;
};
using SandboxSchedulerRef = std::shared_ptr<const SandboxScheduler>;

// Among the candidates with room: one carrying the affinity tag first, then the least free
// memory, then the fewest free vCPUs, then the earliest.
class BestFitScheduler final : public SandboxScheduler {
 public:
  std::optional<std::string> pick(const SandboxResources& need, std::optional<std::string_view> affinity,
                                  std::span<const PlacementCandidate> candidates) const override;
};

// ---- the harness -----------------------------------------------------------------------------

class SandboxHarness;
using SandboxHarnessRef = std::shared_ptr<SandboxHarness>;

class SandboxHarness {
 public:
  // Fails when the event capacity is 0 or above half the machine word (the channel could not
  // be built). The capacity is rounded up to a power of two.
  static Result<SandboxHarnessRef> make(SandboxBackendRef backend, SandboxSchedulerRef scheduler,
                                        SandboxHarnessConfig config);
  // Over the mock backend and the best-fit scheduler: capacity 256, ceiling 64, 4 warm ids.
  static SandboxHarnessRef local_default();

  SandboxHarness(const SandboxHarness&) = delete;
  SandboxHarness& operator=(const SandboxHarness&) = delete;

  const SandboxHarnessConfig& config() const { return config_; }
  std::string_view backend_name() const { return backend_->name(); }
  const SandboxBackendRef& backend() const { return backend_; }
  const SandboxSchedulerRef& scheduler() const { return scheduler_; }

  // Auto always passes; Mock, Docker, Firecracker and Remote need the backend of that name.
  SandboxResult<void> check_backend(const SandboxBackendSel& sel) const;

  // Registry. A lookup holds its shard's lock only while copying the handle.
  SandboxInstanceRef get(const std::string& id) const;
  void insert(const std::string& id, SandboxInstanceRef instance);
  SandboxInstanceRef remove(const std::string& id);
  std::size_t registry_len() const;

  // The counter of sandboxes held against the ceiling.
  std::uint64_t live_count() const { return live_.load(std::memory_order_acquire); }

  // Warm pool of snapshot ids, first in first out per profile.
  std::optional<std::string> take_warm(SandboxProfile p);
  bool put_warm(SandboxProfile p, std::string snapshot_id);

  // Events: each goes to every receiver subscribed at that moment; none subscribed, it is dropped.
  rt::broadcast::Receiver<SandboxEvent> subscribe() const { return events_.subscribe(); }
  void emit(SandboxEvent e) const;

  // A slot held against the ceiling, given back when dropped unless kept.
  class Slot {
   public:
    explicit Slot(std::atomic<std::uint64_t>* c) : c_(c) {}
    Slot(Slot&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (c_) c_->fetch_sub(1, std::memory_order_acq_rel);
    }
    void keep() { c_ = nullptr; }

   private:
    std::atomic<std::uint64_t>* c_;
  };
  // Reserves a slot, or fails with "max concurrent sandboxes (N) reached" leaving the counter as it was.
  SandboxResult<Slot> reserve_slot();
  // Gives back one slot (a destroyed sandbox's).
  void release_slot() { live_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  SandboxHarness(SandboxBackendRef backend, SandboxSchedulerRef scheduler, SandboxHarnessConfig config,
                 rt::broadcast::Sender<SandboxEvent> events);

  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex m;
    std::unordered_map<std::string, SandboxInstanceRef> map;
  };
  Shard& shard(const std::string& id) const;

  SandboxBackendRef backend_;
  SandboxSchedulerRef scheduler_;
  SandboxHarnessConfig config_;
  std::atomic<std::uint64_t> live_{0};
  mutable std::array<Shard, kShards> shards_;
  mutable rt::broadcast::Sender<SandboxEvent> events_;
  std::mutex warm_m_;
  std::map<SandboxProfile, std::deque<std::string>> warm_;
};

// ---- flows -----------------------------------------------------------------------------------

// Provisions a persistent sandbox: selection check, slot, provision, registry, "created".
asio::awaitable<SandboxResult<SandboxInfo>> harness_create(SandboxHarnessRef h, SandboxProfile profile,
                                                           SandboxBackendSel sel,
                                                           std::optional<SandboxResources> resources,
                                                           std::optional<std::string> from_snapshot);
// Runs a request in a registered sandbox: "exec_started", then "exec_ended" or "exec_error".
asio::awaitable<SandboxResult<ExecResult>> harness_exec(SandboxHarnessRef h, std::string id, ExecRequest req);
// A throw-away sandbox for one request, neither registered nor counted. Without a profile the
// language's one-shot profile is used. "destroyed" follows only a destroy that succeeded.
asio::awaitable<SandboxResult<ExecResult>> harness_run_once(SandboxHarnessRef h, ExecRequest req,
                                                            std::optional<SandboxProfile> profile,
                                                            SandboxBackendSel sel);
// Forks a registered sandbox into a new registered one; the info's from_snapshot names the fork.
asio::awaitable<SandboxResult<SandboxInfo>> harness_fork(SandboxHarnessRef h, std::string id);
asio::awaitable<SandboxResult<std::string>> harness_snapshot(SandboxHarnessRef h, std::string id);
// Unregisters and gives back the slot before asking the backend; "destroyed" on success only.
asio::awaitable<SandboxResult<void>> harness_destroy(SandboxHarnessRef h, std::string id);
// File operations; an unknown id fails with "sandbox not found" (no id).
asio::awaitable<SandboxResult<void>> harness_write_file(SandboxHarnessRef h, std::string id, std::string path,
                                                        Bytes data);
asio::awaitable<SandboxResult<Bytes>> harness_read_file(SandboxHarnessRef h, std::string id, std::string path);

}  // namespace nuvro::sandbox
