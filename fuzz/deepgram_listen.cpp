// The Deepgram listen answer: read from the sorted tree and in text order, it gives the same
// record or fails in both; where members already stand in key order the failures agree too.
#include "engine/speech/remote/deepgram_records.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using nuvro::speech::deepgram::read_listen_response;

NUVRO_FUZZ_TARGET(deepgram_listen) {
  const auto forms = fuzz::both_forms(fuzz::as_text(data, size));
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_listen_response(v, m); });
  return 0;
}
