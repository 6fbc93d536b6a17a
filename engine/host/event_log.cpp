#include "engine/host/event_log.hpp"

#include "engine/base/file_append.hpp"
#include "engine/base/files.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/base/text.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

template <JsonNode J>
ReadResult<EventRecord> read_event(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"ts_ms"}, {"kind"}, {"agent_id", false, true}, {"payload"}};
  static constexpr RecordSpec kSpec{"struct EventRecord", kFields};
  EventRecord r;
  auto ok = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(r.ts_ms, read_u64(x));
      case 1: return assign(r.kind, read_string(x));
      case 2: return assign(r.agent_id, read_optional(x, [](const J& s) { return read_string(s); }));
      default: r.payload = read_any(x); return {};
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace

std::string event_line(const EventRecord& r) {
  std::string out;
  out.reserve(128);
  out += "{\"ts_ms\":" + std::to_string(r.ts_ms) + ",\"kind\":";
  json_dump_to(out, Json(r.kind));
  out += ",\"agent_id\":";
  if (r.agent_id) json_dump_to(out, Json(*r.agent_id));
  else out += "null";
  out += ",\"payload\":";
  json_dump_to(out, r.payload);
  out += '}';
  return out;
}

std::expected<EventRecord, JsonError> parse_event_line(std::string_view line) {
  return read_json_text<EventRecord>(line, [](const JsonOrdered& v) { return read_event(v, ReadMode::Text); });
}

HostResult<void> EventLog::emit(const EventRecord& r) const {
  std::lock_guard guard(*lock_);
  if (auto ok = check_path(path_); !ok) return ok;
  const fsys::path parent = path_.parent_path();
  if (!parent.empty())
    if (auto ok = create_folder(parent); !ok) return ok;
  const std::string line = event_line(r);
  if (auto failed = append_line(path_, line)) return fail(HostError::io(path_, failed->error.message()));
  return {};
}

HostResult<std::vector<EventRecord>> EventLog::read_all() const {
  if (auto ok = check_path(path_); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  if (fsys::symlink_status(path_, ec).type() == fsys::file_type::not_found) return std::vector<EventRecord>{};
  auto text = read_utf8_file(path_);
  if (!text) return fail(HostError::io(path_, text.error()));
  std::vector<EventRecord> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;
    auto r = parse_event_line(line);
    if (!r) return fail(HostError::json(path_, r.error().text()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace nuvro::host
