// The f32 numbers of the synthesis request bodies: what is written reads back as the same float,
// in no more digits than the float needs; a value that is not finite is null.
#include <cmath>
#include <cstring>

#include "engine/base/json.hpp"
#include "engine/tts/rest.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(tts_f32_number) {
  if (size < sizeof(float)) return 0;
  float v = 0;
  std::memcpy(&v, data, sizeof v);
  const std::string text = json_dump(tts::rest::f32_number(v));
  if (!std::isfinite(v)) {
    check(text == "null", "a float that is not finite is null");
    return 0;
  }
  auto back = json_parse(text);
  check(back.has_value() && back->is_number_float(), "the text reads back as a number");
  const float f = static_cast<float>(back->get<double>());
  check(f == v && std::signbit(f) == std::signbit(v), "the same float comes back");
  check(text.size() <= 48, "the shortest digits are short");
  return 0;
}
