// The record-reader kit (records, tagged and untagged unions): a value read in key order and in
// text order gives the same record or fails in both; where the text already lists every
// object's members in key order, the failure texts agree too.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<double> ratio;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, bool> flags;
  std::size_t shape = 0;
  Json shape_value;
  std::string description;
  bool operator==(const Probe&) const = default;
};

constexpr std::string_view kShapes[] = {"round", "square"};
constexpr VariantName kShapeNames[] = {{"round"}, {"square", true}};
constexpr FieldSpec kFields[] = {{"name"},           {"count", false}, {"ratio", false, true},
                                 {"bytes", false},   {"flags", false}, {"shape", false}};
constexpr RecordSpec kSpec{"struct Probe", kFields};
constexpr TaggedSpec kTagged{"kind", "internally tagged enum Shape", kShapes};

template <JsonNode J>
ReadResult<void> read_fields(const J& v, ReadMode mode, Probe& p) {
  return read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(p.name, read_string(x));
      case 1: return assign(p.count, read_u32(x));
      case 2: return assign(p.ratio, read_optional(x, [](const J& y) { return read_f64(y); }));
      case 3: return assign(p.bytes, read_list(x, [](const J& y) { return read_u8(y); }));
      case 4: return assign(p.flags, read_map(x, [](const J& y) { return read_bool(y); }));
      default: {
        auto e = read_enum(x, kShapeNames, mode);
        if (!e) return std::unexpected(std::move(e.error()));
        p.shape = e->variant;
        if (e->value) p.shape_value = read_any(*e->value);
        return {};
      }
    }
  });
}

// Every reading the kit offers, each ending in a record or its failure text.
template <JsonNode J>
std::vector<ReadResult<Probe>> read_all(const J& v) {
  std::vector<ReadResult<Probe>> out;
  auto record = [&](const J& x, ReadMode mode) -> ReadResult<Probe> {
    Probe p;
    p.description = describe_value(x);
    if (auto r = read_fields(x, mode, p); !r) return std::unexpected(r.error());
    return p;
  };
  out.push_back(record(v, ReadMode::Value));
  if (auto t = read_tagged(v, kTagged, ReadMode::SetAside)) {
    auto r = record(t->rest, ReadMode::SetAside);
    if (r) r->shape = t->variant;
    out.push_back(std::move(r));
  } else {
    out.push_back(std::unexpected(t.error()));
  }
  out.push_back(read_untagged<Probe>(
      v, "Probe", [&](const J& x, ReadMode mode) { return record(x, mode); },
      [&](const J& x, ReadMode) -> ReadResult<Probe> {
        auto name = read_string(x);
        if (!name) return std::unexpected(name.error());
        Probe p;
        p.name = *name;
        return p;
      }));
  return out;
}

}  // namespace

NUVRO_FUZZ_TARGET(record_reader) {
  const std::string_view text = fuzz::as_text(data, size);
  // A repeated key is only visible in text order; such values are read differently by design.
  const auto sorted = json_parse(text, {.reject_duplicate_keys = true});
  if (!sorted) return 0;
  const auto ordered = json_parse_ordered(text);
  check(ordered.has_value(), "the text-order reader accepts what the plain one does");
  const bool same_order = json_dump(json_from_ordered(*ordered)) == json_dump(*ordered);

  const auto a = read_all(*sorted);
  const auto b = read_all(*ordered);
  for (std::size_t i = 0; i < a.size(); ++i) {
    check(a[i].has_value() == b[i].has_value(), "both forms read or both fail");
    if (a[i]) {
      check(*a[i] == *b[i], "both forms read the same record");
    } else if (same_order) {
      check(a[i].error() == b[i].error(), "both forms fail alike");
    }
  }
  return 0;
}
