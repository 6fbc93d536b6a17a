#pragma once
// Snapshots of a workflow run's state, one per super step, so that a run can be inspected,
// resumed from its latest step or forked into a new run with some values changed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

struct CheckpointKey {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
  bool operator==(const CheckpointKey&) const = default;
};

struct CheckpointMeta {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
  std::int64_t timestamp_ms = 0;
  bool operator==(const CheckpointMeta&) const = default;
};

struct Snapshot {
  CheckpointKey key;
  std::string label;  // a fork's is "fork-of:" + the source run id
  std::map<std::string, Json> values;
  std::int64_t timestamp_ms = 0;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual Awaitable<void> put(Snapshot snapshot) const = 0;
  // Borrowed arguments stay alive until the awaitable completes.
  virtual Awaitable<std::optional<Snapshot>> get(const CheckpointKey& key) const = 0;
  virtual Awaitable<std::optional<Snapshot>> latest(std::string_view workflow_id, std::string_view run_id) const = 0;
  virtual Awaitable<std::vector<CheckpointMeta>> list(std::string_view workflow_id, std::string_view run_id) const = 0;
  // A new run ("run-" + a version-4 UUID) whose snapshot copies the source's values with
  // `overrides` applied in order, at the source's step, labelled "fork-of:" + the source run.
  virtual Awaitable<std::string> fork(const CheckpointKey& source,
                                      std::vector<std::pair<std::string, Json>> overrides) const = 0;
};

using CheckpointerHandle = std::shared_ptr<Checkpointer>;

// Snapshots in put order, never replaced or removed (a key may be put twice). `get` finds the
// first put of a key; `latest` the greatest step of a run, the last put among equal steps;
// `list` every snapshot of a run in put order. Only a fork of a missing source fails:
// "fork: source checkpoint r1#7 not found". Nothing suspends while holding the lock.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  Awaitable<void> put(Snapshot snapshot) const override;
  Awaitable<std::optional<Snapshot>> get(const CheckpointKey& key) const override;
  Awaitable<std::optional<Snapshot>> latest(std::string_view workflow_id, std::string_view run_id) const override;
  Awaitable<std::vector<CheckpointMeta>> list(std::string_view workflow_id, std::string_view run_id) const override;
  Awaitable<std::string> fork(const CheckpointKey& source,
                              std::vector<std::pair<std::string, Json>> overrides) const override;

  // Snapshots held, duplicates counted.
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  mutable std::vector<Snapshot> snapshots_;
};

// How a workflow merges a written value into its state. These carry no settings; they are
// built and held by handle.
class StateReducer {
 public:
  virtual ~StateReducer() = default;
};
struct LastWriteWins final : StateReducer {};
struct AppendList final : StateReducer {};
struct AppendMessages final : StateReducer {};
struct MaxByTimestamp final : StateReducer {};
struct MergeMap final : StateReducer {};

using StateReducerHandle = std::shared_ptr<StateReducer>;

}  // namespace nuvro::knowledge
