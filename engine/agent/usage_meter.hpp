#pragma once
// Running totals of what model work has cost, in micro-USD and tokens, optionally broken down by
// a three-part key (for example provider / model / caller).
//
//   UsageMeter meter;
//   meter.record({UsageKey{"anthropic", "opus", "run-1"}, 1500, 320});
//   meter.snapshot().by_first.at("anthropic").tokens;   // 320
//
// Copies of a meter share its tallies. `record` may be called from any thread; one lock guards
// the tallies, so the totals and the three maps agree with one another whenever it is free.
// Token sums stop at the largest 32-bit count and money sums at the largest 64-bit amount
// instead of wrapping.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nuvro::agent {

struct UsageKey {
  std::string first;
  std::string second;
  std::string third;

  // first + "/" + second + "/" + third. Parts holding "/" can make two keys give one text.
  std::string full() const;
  bool operator==(const UsageKey&) const = default;
};

struct UsageEntry {
  std::optional<UsageKey> key;  // absent: the entry counts only towards the totals
  std::uint64_t money_micro_usd = 0;
  std::uint32_t tokens = 0;
};

struct UsageTally {
  std::uint64_t money_micro_usd = 0;
  std::uint32_t tokens = 0;
  bool operator==(const UsageTally&) const = default;
};

// What a meter with a sink publishes for each recorded entry.
struct UsageEvent {
  std::optional<std::string> key;  // the full key text
  std::uint64_t money_micro_usd = 0;
  std::uint64_t timestamp_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::optional<std::string> label;
};

// A lock-guarded list of listeners; publishing calls each in order under the list's lock.
class UsageSink {
 public:
  using Listener = std::function<void(const UsageEvent&)>;
  void listen(Listener listener);
  void publish(const UsageEvent& event);

 private:
  std::mutex m_;
  std::vector<Listener> listeners_;
};

using UsageSinkHandle = std::shared_ptr<UsageSink>;

struct UsageSnapshot {
  std::unordered_map<std::string, UsageTally> by_key;     // by the full key text
  std::unordered_map<std::string, UsageTally> by_first;   // by the first part
  std::unordered_map<std::string, UsageTally> by_second;  // by the second part
  std::uint64_t money_total_micro_usd = 0;
  std::uint32_t tokens_total = 0;
};

class UsageMeter {
 public:
  // Empty tallies, no label, no sink.
  UsageMeter();

  // The name stamped on published events, and where they go; both apply to this copy only.
  UsageMeter& with_label(std::string label);
  UsageMeter& with_sink(UsageSinkHandle sink);
  const std::optional<std::string>& label() const { return label_; }

  // Adds the entry to the totals and, when it has a key, to the full-key, first-part and
  // second-part maps (the third part counts only in the full key). The event goes to the sink,
  // if any, after the lock is released.
  void record(const UsageEntry& entry) const;

  // A consistent copy of the tallies.
  UsageSnapshot snapshot() const;
  std::uint64_t money_total_micro_usd() const;
  std::uint32_t tokens_total() const;

 private:
  struct Tallies {
    std::mutex m;
    UsageSnapshot sums;
  };
  std::shared_ptr<Tallies> tallies_;
  std::optional<std::string> label_;
  UsageSinkHandle sink_;
};

}  // namespace nuvro::agent
