#pragma once
// The one object coding tools are run through: the vendor table, the isolator, the store of
// headless runs, the broadcast of events every run feeds, the registry of interactive
// sessions and the cancel flag of headless runs. Shared; every part is immutable after
// construction or synchronised inside.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/coding_cli/records.hpp"
#include "engine/coding_cli/session.hpp"

namespace nuvro::coding_cli {

struct CodingCliHarnessConfig {
  std::optional<std::string> default_model;
  std::size_t max_concurrent_sessions = 16;
  std::size_t event_capacity = 512;  // at least 1; the broadcast takes the next power of two
};

// Where headless runs are recorded, by run id.
class CliSessionStore {
 public:
  virtual ~CliSessionStore() = default;
  // Replaces any record with the same run id.
  virtual asio::awaitable<std::expected<void, CodingCliError>> put(CliRunResult record) = 0;
  virtual asio::awaitable<std::optional<CliRunResult>> get(std::string run_id) = 0;
  // Newest first by started_at (stable), at most `limit`.
  virtual asio::awaitable<std::expected<std::vector<CliRunResult>, CodingCliError>> list(std::size_t limit) = 0;
};

// A sharded map; never fails.
class InMemorySessionStore final : public CliSessionStore {
 public:
  asio::awaitable<std::expected<void, CodingCliError>> put(CliRunResult record) override;
  asio::awaitable<std::optional<CliRunResult>> get(std::string run_id) override;
  asio::awaitable<std::expected<std::vector<CliRunResult>, CodingCliError>> list(std::size_t limit) override;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::shared_mutex m;
    std::unordered_map<std::string, CliRunResult> runs;
  };
  Shard& shard(const std::string& run_id) { return shards_[std::hash<std::string>{}(run_id) % kShards]; }
  Shard shards_[kShards];
};

using VendorTable = std::unordered_map<VendorKind, std::shared_ptr<VendorAdapter>>;
using SessionRef = std::shared_ptr<const InteractiveSessionRecord>;

class CodingCliHarness {
 public:
  // Refuses an event capacity of 0.
  static std::expected<std::shared_ptr<CodingCliHarness>, CodingCliError> create(
      CodingCliHarnessConfig config, VendorTable vendors, std::shared_ptr<Isolator> isolator,
      std::shared_ptr<CliSessionStore> store);

  const CodingCliHarnessConfig& config() const { return config_; }
  const std::shared_ptr<Isolator>& isolator() const { return isolator_; }
  const std::shared_ptr<CliSessionStore>& store() const { return store_; }

  std::vector<VendorKind> vendor_kinds() const;
  std::shared_ptr<VendorAdapter> vendor(const VendorKind& kind) const;

  // Events sent after this call.
  rt::broadcast::Receiver<CliEvent> subscribe() const { return events_.subscribe(); }
  // A copy of the sending side, for runs that outlive a call.
  rt::broadcast::Sender<CliEvent> event_sender() const { return events_; }
  // To every current receiver; none is not an error.
  void emit(CliEvent event) { (void)events_.send(std::move(event)); }

  // Never cleared: every run of this harness ends cancelled at its next line.
  void cancel() { cancelled_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  // Shared with the runs, which keep it rather than the harness.
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancelled_; }

  SessionRef find_session(std::string_view id) const;
  std::vector<SessionRef> list_sessions() const;
  void register_session(SessionRef record);
  // A place below max_concurrent_sessions for a start in progress: false when registered and
  // reserved sessions have reached the limit. A reservation ends by release or registration.
  bool reserve_session();
  void release_session();
  void register_reserved_session(SessionRef record);
  // Removes every record with this id.
  void unregister_session(std::string_view id);
  // Stop to the pump, then `tmux kill-session -t NAME`; unregisters once tmux has run.
  asio::awaitable<std::expected<void, CodingCliError>> stop_session(std::string id);

 private:
  CodingCliHarness(CodingCliHarnessConfig config, VendorTable vendors, std::shared_ptr<Isolator> isolator,
                   std::shared_ptr<CliSessionStore> store, rt::broadcast::Sender<CliEvent> events)
      : config_(std::move(config)), vendors_(std::move(vendors)), isolator_(std::move(isolator)),
        store_(std::move(store)), events_(std::move(events)) {}

  const CodingCliHarnessConfig config_;
  const VendorTable vendors_;
  const std::shared_ptr<Isolator> isolator_;
  const std::shared_ptr<CliSessionStore> store_;
  rt::broadcast::Sender<CliEvent> events_;
  mutable std::shared_mutex sessions_m_;
  std::vector<SessionRef> sessions_;
  std::size_t reserved_ = 0;  // under sessions_m_
  const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// Command-line building, for tmux commands here and in interactive sessions.
void push_arg(CliCommand& cmd, std::string arg);
void push_option(CliCommand& cmd, std::string option, std::string value);

}  // namespace nuvro::coding_cli
