#pragma once
// What a decode came to, in words, for holding one decoding path against another.
#include <cstring>
#include <string>

#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::test_support {

// The error's text, or the rate, channels and sample count.
inline std::string describe_result(const speech::SttResult<speech::PcmBuffer>& r) {
  if (!r) return r.error().display();
  return std::to_string(r->sample_rate) + " Hz, " + std::to_string(r->channels) + " ch, " +
         std::to_string(r->samples.size()) + " samples";
}

// "" when both hold the same samples bit for bit (NaNs included), else the first difference.
inline std::string sample_difference(const speech::PcmBuffer& a, const speech::PcmBuffer& b) {
  auto shape = [](const speech::PcmBuffer& p) {
    return std::to_string(p.sample_rate) + "/" + std::to_string(p.channels) + "/" + std::to_string(p.samples.size());
  };
  if (shape(a) != shape(b)) return "shape: " + shape(a) + " vs " + shape(b);
  for (std::size_t i = 0; i < a.samples.size(); ++i)
    if (std::memcmp(&a.samples[i], &b.samples[i], sizeof(float)) != 0)
      return "sample " + std::to_string(i) + ": " + std::to_string(a.samples[i]) + " vs " +
             std::to_string(b.samples[i]);
  return "";
}

}  // namespace nuvro::test_support
