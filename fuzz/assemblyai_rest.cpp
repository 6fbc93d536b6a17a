// The AssemblyAI REST records: each read from the sorted tree and in text order gives the same
// record or fails in both; where members already stand in key order the failures agree too.
#include "engine/speech/remote/assemblyai_records.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using namespace nuvro::speech::assemblyai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto forms = fuzz::both_forms(fuzz::as_text(data, size));
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_upload_response(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_transcript_stub(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_transcript_result(v, m); });
  return 0;
}
