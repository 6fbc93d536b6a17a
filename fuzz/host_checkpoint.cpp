// Checkpoint files: whatever reads writes back in the file form and reads again unchanged.
#include <string>

#include "engine/host/branches.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_checkpoint) {
  const std::string_view text = fuzz::as_text(data, size);
  auto c = host::checkpoint_from_text(text);
  if (!c) return 0;
  auto written = host::checkpoint_to_text(*c);
  check(written.has_value(), "a checkpoint read from JSON can be written");
  auto again = host::checkpoint_from_text(*written);
  check(again.has_value() && *again == *c, "the file form reads back as the same checkpoint");
  return 0;
}
