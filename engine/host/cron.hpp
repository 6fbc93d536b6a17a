#pragma once
// Schedules: "every:<count><unit>" expressions, the crons folder's YAML files, and an in-memory
// scheduler that reports which entries are due (the caller runs them).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

struct CronEntry {
  std::string id;
  std::string expression;
  Json call;
  Json input;
  bool enabled = true;
};

struct CronFireResult {
  std::string cron_id;
  std::uint64_t fired_at_ms = 0;
  Json call;
  Json input;
};

namespace cron {
// The interval in whole seconds; a count whose interval passes 64 bits is an invalid number.
HostResult<std::uint64_t> parse_expression(std::string_view expression);
// The strict reader of one schedule file's text ("struct CronEntry").
std::expected<CronEntry, std::string> parse_cron_file(std::string_view text);
HostResult<std::vector<CronEntry>> load_crons(const std::filesystem::path& folder);
// The id names the file, so it must be one plain path component; the expression must be one
// that parse_expression takes (its error unchanged), checked before anything is written.
HostResult<std::filesystem::path> scaffold_cron(const std::filesystem::path& folder, const std::string& cron_id,
                                                const std::string& expression, const Json& call);
}  // namespace cron

// A shared handle: copies share one state behind one lock.
class Scheduler {
 public:
  Scheduler();
  // The next due time (saturating); the expression is parsed before anything is stored.
  HostResult<std::uint64_t> register_entry(const CronEntry& entry) const;
  HostResult<std::uint64_t> register_entry_at(const CronEntry& entry, std::uint64_t now_ms) const;
  bool remove(std::string_view id) const;
  std::vector<CronEntry> list() const;
  std::vector<CronFireResult> fire_due() const;
  std::vector<CronFireResult> fire_due_at(std::uint64_t now_ms) const;

 private:
  std::uint64_t arm(const CronEntry& entry, std::uint64_t at) const;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvro::host
