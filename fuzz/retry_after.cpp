// The Retry-After reader: an optional "+" and digits only (after trimming), fitting 64 bits;
// the result is the seconds times 1000, saturating rather than wrapping.
#include <limits>

#include "engine/speech/remote/http.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(retry_after) {
  const std::string_view in = fuzz::as_text(data, size);
  const auto ms = speech::remote::retry_after_ms(in);
  if (!ms) return 0;
  std::string digits;
  for (const char c : in) {
    if (c >= '0' && c <= '9') digits += c;
  }
  check(!digits.empty(), "a read value has digits");
  const auto first = digits.find_first_not_of('0');
  const std::string_view sig = first == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(first);
  check(sig.size() <= 20, "a read value fits 64 bits");
  const std::uint64_t secs = std::stoull(std::string(sig));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  check(*ms == (secs > max / 1000 ? max : secs * 1000), "seconds times 1000, saturating");
  return 0;
}
