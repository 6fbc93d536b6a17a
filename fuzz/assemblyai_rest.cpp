// The AssemblyAI REST records: each read from the sorted tree and in text order gives the same
// record or fails in both; where members already stand in key order the failures agree too.
#include <string>

#include "engine/base/json.hpp"
#include "engine/speech/remote/assemblyai_records.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::speech::assemblyai;
using nuvro::fuzz::check;

namespace {

template <class Read>
void agree(const Json& sorted, const JsonOrdered& ordered, bool same_order, Read read) {
  const auto a = read(sorted, ReadMode::Value);
  const auto b = read(ordered, ReadMode::Value);
  check(a.has_value() == b.has_value(), "both forms read or both fail");
  if (a) {
    check(*a == *b, "both forms read the same record");
  } else if (same_order) {
    check(a.error() == b.error(), "both forms fail alike");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // A repeated key is only visible in text order; such values are read differently by design.
  const auto sorted = json_parse(text, {.reject_duplicate_keys = true});
  if (!sorted) return 0;
  const auto ordered = json_parse_ordered(text);
  check(ordered.has_value(), "the text-order reader accepts what the plain one does");
  const bool same = json_dump(json_from_ordered(*ordered)) == json_dump(*ordered);
  agree(*sorted, *ordered, same, [](const auto& v, ReadMode m) { return read_upload_response(v, m); });
  agree(*sorted, *ordered, same, [](const auto& v, ReadMode m) { return read_transcript_stub(v, m); });
  agree(*sorted, *ordered, same, [](const auto& v, ReadMode m) { return read_transcript_result(v, m); });
  return 0;
}
