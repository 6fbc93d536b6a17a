// The Retry-After reader: digits only (after trimming), and the result is the seconds times
// 1000, saturating rather than wrapping.
#include <limits>

#include "engine/speech/remote/http.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  if (sig.size() > 17) {
    check(*ms == std::numeric_limits<std::uint64_t>::max(), "long values saturate");
  } else {
    const std::uint64_t secs = std::stoull(std::string(sig));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    check(*ms == (secs > max / 1000 ? max : secs * 1000), "seconds times 1000, saturating");
  }
  return 0;
}
