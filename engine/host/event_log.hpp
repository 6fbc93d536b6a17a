#pragma once
// The host's event log: JSON lines appended under the log object's own lock and read back
// strictly, the first bad line failing the read. A line a killed writer left cut short is
// passed over (with a warning), and the next append ends it first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

struct EventRecord {
  std::uint64_t ts_ms = 0;
  std::string kind;
  std::optional<std::string> agent_id;
  Json payload;
  bool operator==(const EventRecord&) const = default;
};

// The compact line, without its LF: ts_ms, kind, agent_id (null when absent), payload sorted.
std::string event_line(const EventRecord& r);
// One line read strictly: members in line order, repeated ones refused, the list form, no
// trailing text.
std::expected<EventRecord, JsonError> parse_event_line(std::string_view line);

class EventLog {
 public:
  explicit EventLog(std::filesystem::path path) : path_(std::move(path)), lock_(std::make_shared<std::mutex>()) {}
  const std::filesystem::path& path() const { return path_; }
  // Makes the parent folders, then appends the line in one write.
  HostResult<void> emit(const EventRecord& r) const;
  // Nothing at the path: no records. Takes no lock.
  HostResult<std::vector<EventRecord>> read_all() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace nuvro::host
