// The OpenAI answer and error records: each read from the sorted tree and in text order gives
// the same record or fails in both; where members already stand in key order the failures agree.
#include "engine/speech/remote/openai_records.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using namespace nuvro::speech::openai;

NUVRO_FUZZ_TARGET(openai_answer) {
  const auto forms = fuzz::both_forms(fuzz::as_text(data, size));
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_verbose_transcription(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_api_error(v, m); });
  return 0;
}
