// Audio decoding throughput: 60 s stereo fixtures (WAV, FLAC, MP3, M4A AAC) written once into a
// folder, then each decoded from its file, whole, `rounds` times.
// Build with -DNUVRO_BUILD_BENCH=ON; run build/dev/bench/audio_decode_bench DIR [rounds]
// [format] (bench/audio_decode.py runs it beside the Python peers on the same files; a format
// name decodes that one alone, for a profiler). Prints one line
// per format: "RESULT <format> <audio seconds> <median seconds> <min> <max>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/speech/decode.hpp"
#include "tests/engine/support/audio_fixtures.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace ts = nuvro::test_support;
namespace sp = nuvro::speech;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr double kSecs = 60.0;

// A sweep with a little noise, so the lossless coder has real work.
std::vector<float> signal() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const auto frames = static_cast<std::size_t>(kRate * kSecs);
  std::vector<float> out;
  out.reserve(frames * kChannels);
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double f = 200.0 + 1800.0 * static_cast<double>(i) / frames;
    phase += 2 * M_PI * f / kRate;
    const float v = static_cast<float>(0.4 * std::sin(phase));
    for (int c = 0; c < kChannels; ++c) out.push_back(v + noise(rng));
  }
  return out;
}

struct Fixture {
  const char* name;
  const char* file;
  const char* muxer;
  const char* encoder;
};

constexpr Fixture kFixtures[] = {
    {"wav", "bench.wav", "wav", "pcm_s16le"},
    {"flac", "bench.flac", "flac", "flac"},
    {"mp3", "bench.mp3", "mp3", "libmp3lame"},
    {"aac", "bench.m4a", "ipod", "aac"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [rounds] [format]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string only = argc > 3 ? argv[3] : "";
  fs::create_directories(dir);
  std::vector<float> pcm;
  for (const Fixture& f : kFixtures) {
    const fs::path path = dir / f.file;
    if (fs::exists(path)) continue;
    if (pcm.empty()) pcm = signal();
    ts::write_file(path.string(), ts::encode(f.muxer, f.encoder, pcm, kRate, kChannels));
  }
  for (const Fixture& f : kFixtures) {
    if (!only.empty() && only != f.name) continue;
    const std::string path = (dir / f.file).string();
    std::vector<double> times;
    double audio_secs = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      auto decoded = sp::decode_to_pcm(sp::AudioInput::file(path));
      const auto t1 = Clock::now();
      if (!decoded) {
        std::fprintf(stderr, "%s: %s\n", f.name, decoded.error().display().c_str());
        return 1;
      }
      audio_secs = static_cast<double>(decoded->samples.size()) / (decoded->sample_rate * decoded->channels);
      times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("RESULT %s %.3f %.6f %.6f %.6f\n", f.name, audio_secs, times[times.size() / 2], times.front(),
                times.back());
  }
  return 0;
}
