// Strict YAML records: a text field read from any document writes back as a scalar that reads
// as the same text, and list fields keep one entry per sequence item.
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "engine/base/yaml_writer.hpp"
#include "engine/host/records.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

// The defaults matter: a key the document leaves out never reaches the field callback, so tags
// stays empty and enabled stays true.
struct Record {
  std::string id;
  std::vector<std::string> tags;
  bool enabled = true;
};

std::expected<Record, std::string> read(std::string_view text) {
  auto doc = host::records::load_yaml_record(text);
  if (!doc) return std::unexpected(doc.error());
  static constexpr FieldSpec kFields[] = {{"id"}, {"tags", false}, {"enabled", false}, {"call", false}};
  static constexpr RecordSpec kSpec{"struct Record", kFields, false};
  Record r;
  // The index f follows the order of kFields, so a field added or moved there must move its case
  // here too; call lands in default.
  auto ok = host::records::read_yaml_record(*doc->root, kSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(r.id, host::records::yaml_string(v));
      case 1: return assign(r.tags, host::records::yaml_string_list(v));
      case 2: return assign(r.enabled, host::records::yaml_bool(v));
      default: {
        // The converted value is dropped; only a failure counts, and it refuses the whole record.
        auto j = host::records::yaml_json(v, doc->node_budget);
        if (!j) return std::unexpected(std::move(j.error()));
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace

NUVRO_FUZZ_TARGET(host_yaml_record) {
  const std::string_view text = fuzz::as_text(data, size);
  auto r = read(text);
  if (!r) return 0;
  std::string out = "id: " + yaml::string_scalar_text(r->id) + "\ntags:\n";
  for (const auto& t : r->tags) out += "  - " + yaml::string_scalar_text(t) + "\n";
  // With no items, "tags:" would stand alone and read as null, not as an empty list, so the key is
  // left out.
  if (r->tags.empty()) out = "id: " + yaml::string_scalar_text(r->id) + "\n";
  auto back = read(out);
  // The written text has no enabled key, so it reads back as true; comparing it would fail for an
  // input with false.
  check(back.has_value() && back->id == r->id && back->tags == r->tags, "text fields write back as the same text");
  return 0;
}
