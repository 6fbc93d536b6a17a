// Preparing audio for a speech session: 10 minutes of 48 kHz stereo f32 PCM mixed to mono and
// cut into 100 ms chunks of 16-bit bytes, as the harness's audio source hands them out.
//
//   stt_harness_bench [rounds]   prints "RESULT prepare <audio secs> <median secs>"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/speech/harness.hpp"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kSecs = 600;
  std::vector<float> stereo(kRate * kSecs * 2);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = std::sin(static_cast<float>(i) * 0.001f) * 1.2f;
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    nuvro::speech::PcmAudioSource src(stereo, kRate, 2);
    bytes = 0;
    while (auto c = src.take_chunk()) bytes += c->pcm->size();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("RESULT prepare %zu %.6f bytes=%zu\n", kSecs, times[times.size() / 2], bytes);
  return 0;
}
