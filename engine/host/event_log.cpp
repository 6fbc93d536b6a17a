/*
 * Turns event records into single JSON lines, appends them to a file and reads them back. An
 * append holds the log's mutex while it makes the parent folder and writes; a read takes no lock.
 * The reader splits the file at line feeds and sorts each line: blank ones are skipped, parsed
 * ones collected, torn ones skipped with a warning. A line that is none of these ends the read
 * with an error, and the records gathered so far are not returned.
 */
#include "engine/host/event_log.hpp"

#include "engine/base/file_append.hpp"
#include "engine/base/files.hpp"
#include "engine/base/log.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/base/text.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

namespace fsys = std::filesystem;

namespace {

template <JsonNode J>
ReadResult<EventRecord> read_event(const J& v, ReadMode mode) {
  // A field's position in this table is the number the switch below receives, so reordering the
  // entries means renumbering the cases.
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

constexpr std::string_view kTarget = "nuvro_agents_host::event_log";

// The line without a character cut short at its very end.
std::string_view without_cut_character(std::string_view s) {
  // Steps back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character can
  // have, to reach the byte that leads the last character.
  std::size_t i = s.size(), conts = 0;
  while (i > 0 && conts < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++conts;
  }
  if (i == 0) return s;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  // The lead byte gives the length of its character. For a line ending in E2 82, `conts` is 1 and
  // `need` is 3, so 3 > 2 drops both bytes. For E2 82 AC, `conts` is 2, 3 > 3 fails and the line
  // stays whole.
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > conts + 1 ? s.substr(0, i - 1) : s;
}

// What a writer killed part way leaves: text whose JSON ends before its value does, perhaps in
// the middle of a character. Every line is written whole in one write, so nothing else can end
// that way; a later append ends it with a line feed of its own.
bool is_torn(std::string_view line) {
  const std::string_view kept = without_cut_character(line);
  // Bad bytes before the cut point to damage, not to an unfinished write, so such a line is not
  // torn.
  if (!is_valid_utf8(kept)) return false;
  auto parsed = json_parse_ordered(kept);
  // The parser's wording decides here. If that message changes, torn lines start to fail the whole
  // read.
  return !parsed && parsed.error().message.starts_with("EOF while parsing");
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
  // Copies of an EventLog share this mutex and so take turns; two logs built separately on one
  // path do not.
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
  // The link itself is examined, so a dangling symlink goes on to the read instead of passing for
  // an empty log.
  if (fsys::symlink_status(path_, ec).type() == fsys::file_type::not_found) return std::vector<EventRecord>{};
  auto text = read_file_bytes(path_);
  if (!text) return fail(HostError::io(path_, text.error()));
  std::vector<EventRecord> out;
  std::string_view rest = *text;
  // Blank and torn lines are counted too, so the number in the warning matches the file.
  for (std::uint64_t number = 1; !rest.empty(); ++number) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const bool utf8 = is_valid_utf8(line);
    if (utf8 && trim_white_space(line).empty()) continue;
    std::expected<EventRecord, JsonError> r;
    if (utf8) r = parse_event_line(line);
    if (utf8 && r) {
      out.push_back(std::move(*r));
      continue;
    }
    // A line gets here only after decoding or parsing failed. One that stops at `{"ts_ms":12` is
    // passed over, while `{"ts_ms":x}` is wrong in its middle and ends the read.
    if (is_torn(line)) {
      log::warn(kTarget, "skipping a torn line", {{"path", path_.native()}, {"line", number}});
      continue;
    }
    if (!utf8) return fail(HostError::io(path_, "stream did not contain valid UTF-8"));
    return fail(HostError::json(path_, r.error().text()));
  }
  return out;
}

}  // namespace nuvro::host
