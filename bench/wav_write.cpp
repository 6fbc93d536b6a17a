// WAV writing throughput: 60 s of 16 kHz mono and of 48 kHz stereo, a few samples out of range
// or NaN, through write_wav. Prints one line per case:
//   RESULT <name> <audio seconds> <median seconds per write>
// Usage: wav_write_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "engine/tts/wav.hpp"

namespace {

std::vector<float> signal(std::size_t frames, unsigned channels) {
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.2f * std::sin(static_cast<float>(i) * 0.001f);
  for (std::size_t i = 0; i < s.size(); i += 997) s[i] = std::numeric_limits<float>::quiet_NaN();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  struct Case {
    const char* name;
    unsigned rate, channels;
  };
  for (const Case c : {Case{"mono16k", 16000, 1}, Case{"stereo48k", 48000, 2}}) {
    const double secs = 60.0;
    const auto samples = signal(static_cast<std::size_t>(secs * c.rate), c.channels);
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto wav = nuvro::tts::write_wav(samples, c.rate, static_cast<std::uint16_t>(c.channels));
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (!wav) {
        std::fprintf(stderr, "%s: %s\n", c.name, wav.error().display().c_str());
        return 1;
      }
      bytes = (*wav)->size();
    }
    std::sort(times.begin(), times.end());
    std::printf("RESULT %s %.1f %.6f %zu\n", c.name, secs, times[times.size() / 2], bytes);
  }
  return 0;
}
