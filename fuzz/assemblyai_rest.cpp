// The AssemblyAI REST records: each read from the sorted tree and in text order gives the same
// record or fails in both; where members already stand in key order the failures agree too. What
// the direct scan of a text takes, the tree reader reads the same.
#include "engine/speech/remote/assemblyai_records.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using namespace nuvro::speech::assemblyai;

namespace {

template <class T, class Scan, class Read>
void scan_agrees(std::string_view text, Scan scan, Read read) {
  const std::optional<T> scanned = scan(text);
  if (!scanned) return;
  const auto tree = read_json_text<T>(text, [&](const JsonOrdered& v) { return read(v, ReadMode::Text); });
  fuzz::check(tree.has_value(), "what the scan takes the tree reader reads");
  fuzz::check(*tree == *scanned, "the scan and the tree reader give the same record");
}

}  // namespace

NUVRO_FUZZ_TARGET(assemblyai_rest) {
  const std::string_view text = fuzz::as_text(data, size);
  scan_agrees<UploadResponse>(text, scan_upload_response, [](const auto& v, ReadMode m) { return read_upload_response(v, m); });
  scan_agrees<TranscriptStub>(text, scan_transcript_stub, [](const auto& v, ReadMode m) { return read_transcript_stub(v, m); });
  scan_agrees<TranscriptResult>(text, scan_transcript_result,
                                [](const auto& v, ReadMode m) { return read_transcript_result(v, m); });
  const auto forms = fuzz::both_forms(text);
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_upload_response(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_transcript_stub(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_transcript_result(v, m); });
  return 0;
}
