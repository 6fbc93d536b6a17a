/*
 * Turns interval expressions into seconds, reads and writes schedule files, and keeps an in-memory
 * table of when each schedule is next due. Loading a file arms nothing: an entry counts only once
 * it is registered with a Scheduler, which checks its expression and stores the due time. Polling
 * fire_due then hands back the calls to run and moves their due times forward. Intervals are in
 * seconds and due times in milliseconds, and due_after converts between them.
 */
#include "engine/host/cron.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/clock.hpp"
#include "engine/base/files.hpp"
#include "engine/base/yaml_writer.hpp"
#include "engine/host/paths.hpp"
#include "engine/host/records.hpp"
#include "engine/host/skills_curation.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

HostError scheduler_error(std::string text) { return HostError::message(HostError::Kind::Scheduler, std::move(text)); }

// The last UTF-8 character of a text (its last byte when the text is not UTF-8 there).
std::string_view last_char(std::string_view text) {
  // The text must not be empty, or size() - 1 wraps. The loop steps back over at most three
  // continuation bytes, since a UTF-8 character has at most four bytes.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  return text.substr(start);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares b with the room left above a, because a + b would already have wrapped by the time it
  // was tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t due_after(std::uint64_t now, std::uint64_t interval_s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both the product and the sum stop at the 64-bit maximum, so a huge interval cannot wrap into a
  // due time in the past. An interval of 900 at now = 1000 gives 901000.
  return saturating_add(now, interval_s > kMax / 1000 ? kMax : interval_s * 1000);
}

}  // namespace

namespace cron {

// Works inward from both ends: the prefix is cut off, the last character is the unit and what lies
// between is the count. So `every:15m` gives n = 15 and unit = 60, hence 900.
HostResult<std::uint64_t> parse_expression(std::string_view e) {
  constexpr std::string_view kPrefix = "every:";
  if (e.size() < 6 || !e.starts_with(kPrefix))
    return fail(scheduler_error(fmt::format("unsupported expression `{}` (expected `every:Ns`/`m`/`h`/`d`)", e)));
  const std::string_view rest = e.substr(kPrefix.size());
  auto invalid = [&] { return fail(scheduler_error(fmt::format("invalid number in `{}`", e))); };
  auto bad_unit = [&](std::string_view unit) {
    return fail(scheduler_error(fmt::format("unsupported unit `{}` in `{}` (use s/m/h/d)", unit, e)));
  };
  if (rest.size() <= 1) return invalid();
  // A multi-byte unit is caught before the count is cut: dropping one byte would leave the rest of
  // the character in the count and report a bad number instead of a bad unit.
  if (static_cast<unsigned char>(e.back()) >= 0x80) return bad_unit(last_char(e));
  std::string_view count = rest.substr(0, rest.size() - 1);
  // One leading plus is allowed, so `+5` reads as 5; a plus with no digits after it leaves an
  // empty count.
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty()) return invalid();
  std::uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return invalid();
    n = n * 10 + d;
  }
  std::uint64_t unit = 0;
  switch (e.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return bad_unit(e.substr(e.size() - 1));
  }
  // A product past 64 bits would wrap into a schedule that fires always or never.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return invalid();
  // With a zero interval an entry would be due again at the very moment it fired.
  if (n * unit == 0) return fail(scheduler_error(fmt::format("interval must be > 0 in `{}`", e)));
  return n * unit;
}

std::expected<CronEntry, std::string> parse_cron_file(std::string_view text) {
  auto doc = records::load_yaml_record(text);
  if (!doc) return std::unexpected(doc.error());
  // A field's position here is its case number in the switch below, so the two must change
  // together.
  static constexpr FieldSpec kFields[] = {{"id"}, {"expression"}, {"call"}, {"input", false}, {"enabled", false}};
  static constexpr RecordSpec kSpec{"struct CronEntry", kFields, false};
  CronEntry c;
  const std::size_t budget = doc->node_budget;
  auto r = records::read_yaml_record(*doc->root, kSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(c.id, records::yaml_string(v));
      case 1: return assign(c.expression, records::yaml_string(v));
      case 2: return assign(c.call, records::yaml_json(v, budget));
      case 3: return assign(c.input, records::yaml_json(v, budget));
      default: return assign(c.enabled, records::yaml_bool(v));
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// The first file that cannot be read or parsed fails the whole load. Expressions are not checked
// here; a bad one shows up at registration.
HostResult<std::vector<CronEntry>> load_crons(const fsys::path& folder) {
  auto files = yaml_files(folder);
  if (!files) return fail(std::move(files.error()));
  std::vector<CronEntry> out;
  for (const auto& file : *files) {
    auto text = read_document(file);
    if (!text) return fail(std::move(text.error()));
    auto entry = parse_cron_file(*text);
    if (!entry) return fail(HostError::yaml(file, entry.error()));
    out.push_back(std::move(*entry));
  }
  // Entries that share an id are all kept, in the order their files were read.
  std::stable_sort(out.begin(), out.end(), [](const CronEntry& a, const CronEntry& b) { return a.id < b.id; });
  return out;
}

HostResult<fsys::path> scaffold_cron(const fsys::path& folder, const std::string& cron_id, const std::string& expression,
                                     const Json& call) {
  if (!is_plain_component(cron_id)) return fail(scheduler_error(fmt::format("invalid cron id `{}`", cron_id)));
  // A file the scheduler would refuse to register is never written.
  if (auto interval = parse_expression(expression); !interval) return fail(std::move(interval.error()));
  if (auto ok = create_folder(folder); !ok) return fail(std::move(ok.error()));
  const fsys::path file = folder / (cron_id + ".yaml");
  JsonOrdered doc = JsonOrdered::object();
  doc["id"] = cron_id;
  doc["expression"] = expression;
  doc["call"] = json_to_ordered(call);
  doc["input"] = JsonOrdered::object();
  doc["enabled"] = true;
  auto text = yaml::write_block(doc);
  if (!text) return fail(HostError::yaml(file, text.error()));
  if (auto ok = tree::write_whole(file, *text, folder); !ok) return fail(std::move(ok.error()));
  return file;
}

}  // namespace cron

// Both maps are keyed by entry id and change together under the lock: arm fills both and remove
// clears both.
struct Scheduler::State {
  std::mutex lock;
  std::unordered_map<std::string, CronEntry> entries;
  std::unordered_map<std::string, std::uint64_t> due;
};

Scheduler::Scheduler() : state_(std::make_shared<State>()) {}

HostResult<std::uint64_t> Scheduler::register_entry(const CronEntry& entry) const {
  // Parsing and the clock come before the lock.
  auto interval = cron::parse_expression(entry.expression);
  if (!interval) return fail(std::move(interval.error()));
  return arm(entry, due_after(now_ms(), *interval));
}

HostResult<std::uint64_t> Scheduler::register_entry_at(const CronEntry& entry, std::uint64_t now) const {
  auto interval = cron::parse_expression(entry.expression);
  if (!interval) return fail(std::move(interval.error()));
  return arm(entry, due_after(now, *interval));
}

// Replaces an entry with the same id and restarts its wait. It takes the non-recursive lock
// itself, so a caller must not hold it.
std::uint64_t Scheduler::arm(const CronEntry& entry, std::uint64_t at) const {
  std::lock_guard guard(state_->lock);
  state_->entries.insert_or_assign(entry.id, entry);
  state_->due.insert_or_assign(entry.id, at);
  return at;
}

bool Scheduler::remove(std::string_view id) const {
  std::lock_guard guard(state_->lock);
  const std::string key(id);
  state_->due.erase(key);
  return state_->entries.erase(key) > 0;
}

std::vector<CronEntry> Scheduler::list() const {
  std::lock_guard guard(state_->lock);
  std::vector<CronEntry> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, e] : state_->entries) out.push_back(e);
  return out;
}

std::vector<CronFireResult> Scheduler::fire_due() const { return fire_due_at(now_ms()); }

std::vector<CronFireResult> Scheduler::fire_due_at(std::uint64_t now) const {
  std::lock_guard guard(state_->lock);
  std::vector<CronFireResult> out;
  for (auto& [id, at] : state_->due) {
    if (at > now) continue;
    auto e = state_->entries.find(id);
    if (e == state_->entries.end() || !e->second.enabled) continue;
    auto interval = cron::parse_expression(e->second.expression);
    if (!interval) continue;  // registered entries always parsed
    out.push_back({id, now, e->second.call, e->second.input});
    // Counted from now, not from the old due time, so missed intervals collapse into one firing: a
    // 10 s entry due at 10000 and polled at 35000 fires once and is next due at 45000.
    at = due_after(now, *interval);
  }
  return out;
}

}  // namespace nuvro::host
