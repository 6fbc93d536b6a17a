/*
 * Checks the WAV writer byte by byte: both header forms, the conversion of float samples to 16
 * bits, and the inputs it refuses. Small little-endian readers pick fields out of the returned
 * bytes at fixed offsets, so the expected layout is spelled out in the tests and leans on no
 * parser.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tts/wav.hpp"

namespace nuvro::tts {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before its shift: as an int, a value of 0x80 or more would be shifted
  // into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return static_cast<std::int16_t>(u16_at(b, at)); }
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// For calls that should succeed. On an error it records the failure and returns no bytes, and the
// header tests then stop at their size assertion before reading any offset.
std::vector<std::uint8_t> wav(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
  auto r = write_wav(samples, rate, channels);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? **r : std::vector<std::uint8_t>{};
}

TEST(WavTest, CanonicalHeader) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint16_t written_channels;
    std::uint32_t written_rate;
  };
  // In the last case a rate and a channel count of 0 are both written as 1, which gives a byte
  // rate of 1 * 1 * 2 = 2 and a file of 44 + 6 = 50 bytes.
  const Case cases[] = {{0, 16000, 1, 1, 16000}, {4, 44100, 2, 2, 44100}, {3, 0, 0, 1, 1}};
  for (const Case& c : cases) {
    const auto b = wav(std::vector<float>(c.samples, 0.0f), c.rate, c.channels);
    ASSERT_EQ(b.size(), 44 + 2 * c.samples);
    EXPECT_EQ(tag_at(b, 0), "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes: four samples make a 52-byte
    // file and a value of 44.
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * c.samples);
    EXPECT_EQ(tag_at(b, 8), "WAVE");
    EXPECT_EQ(tag_at(b, 12), "fmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), c.written_channels);
    EXPECT_EQ(u32_at(b, 24), c.written_rate);
    EXPECT_EQ(u32_at(b, 28), c.written_rate * c.written_channels * 2);
    EXPECT_EQ(u16_at(b, 32), c.written_channels * 2);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(tag_at(b, 36), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * c.samples);
  }
}

TEST(WavTest, ExtensibleHeaderForThreeChannelsOrMore) {
  // One mask bit per channel, from the lowest up: 6 channels give 0x3F. The mask stops at 18 bits,
  // so 20 channels get the same value as 18.
  const std::pair<std::uint16_t, std::uint32_t> masks[] = {{3, 0x7}, {6, 0x3F}, {18, 0x3FFFF}, {20, 0x3FFFF}};
  for (const auto& [channels, mask] : masks) {
    const auto b = wav(std::vector<float>(2u * channels, 0.25f), 8000, channels);
    // Two samples per channel at 2 bytes each follow a 68-byte header, so six channels give 68 +
    // 24 = 92 bytes.
    ASSERT_EQ(b.size(), 68u + 4u * channels);
    EXPECT_EQ(u32_at(b, 4), 60u + 4u * channels);
    EXPECT_EQ(u32_at(b, 16), 40u);
    EXPECT_EQ(u16_at(b, 20), 0xFFFE);
    EXPECT_EQ(u16_at(b, 22), channels);
    EXPECT_EQ(u16_at(b, 32), channels * 2);
    EXPECT_EQ(u16_at(b, 36), 22);
    EXPECT_EQ(u16_at(b, 38), 16);
    EXPECT_EQ(u32_at(b, 40), mask);
    const std::uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(b.data() + 44, guid, 16), 0);
    EXPECT_EQ(tag_at(b, 60), "data");
    EXPECT_EQ(u32_at(b, 64), 4u * channels);
  }
  // Three channels, six samples: RIFF 72, block 6, data 12.
  const auto b = wav(std::vector<float>(6, 0.0f), 16000, 3);
  EXPECT_EQ(u32_at(b, 4), 72u);
  EXPECT_EQ(u16_at(b, 32), 6);
  EXPECT_EQ(u32_at(b, 64), 12u);
}

TEST(WavTest, SampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values are clamped to [-1, 1], scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, and -2 stops at -32767, not -32768. NaN of either sign becomes 0.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767},  {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {nan, 0},      {-nan, 0},
      {inf, 32767},   {-inf, -32767},  {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0},     {-0.0f, 0},
      {1e-9f, 0},     {0.99999f, 32766}, {3e38f, 32767}, {-3e38f, -32767},
  };
  // Long enough to go through the blocked loop as well as the tail.
  std::vector<float> samples;
  for (int rep = 0; rep < 40; ++rep)
    for (const auto& c : cases) samples.push_back(c.first);
  const auto b = wav(samples, 16000, 1);
  // The 16 cases repeat 40 times, so sample i belongs to case i % 16.
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(i16_at(b, 44 + 2 * i), cases[i % cases.size()].second) << "sample " << i << " = " << samples[i];
}

TEST(WavTest, SamplesNotAMultipleOfChannelsFail) {
  for (const auto& [n, c] : {std::pair<std::size_t, std::uint16_t>{3, 2}, {4, 3}, {1, 2}}) {
    std::vector<float> s(n, 0.0f);
    auto r = write_wav(s, 16000, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "internal: wav finalize: The number of samples written is not a multiple of the number of channels.");
  }
}

TEST(WavTest, TooLongForTheSizeFieldsIsRefusedBeforeAllocating) {
  // Address space only, never touched: the check comes before any sample is read.
  const std::size_t n = (std::size_t{1} << 31);
  // 2^31 floats span 8 GiB. With PROT_NONE a read of any sample would fault, so reaching the error
  // proves that none was read.
  const std::size_t len = n * sizeof(float);
  void* p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // n samples need 2^32 data bytes, one more than the size field can hold. With n - 17 the data
  // size fits at 2^32 - 34, but adding 36 for the RIFF size overflows.
  for (std::size_t count : {n, n - 17}) {
    auto r = write_wav(std::span<const float>(static_cast<const float*>(p), count), 16000, 1);
    ASSERT_FALSE(r) << count;
    EXPECT_EQ(r.error().display(), "internal: wav finalize: audio too long for a WAV file");
  }
  ::munmap(p, len);
}

TEST(WavTest, AudioOutputOverload) {
  AudioOutput out;
  out.samples = {0.5f, -0.5f};
  out.sample_rate = 22050;
  out.channels = 2;
  auto r = write_wav(out);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 48u);
  EXPECT_EQ(u32_at(**r, 24), 22050u);
  // Offset 46 is the second sample, right after the 44-byte header and one 2-byte value.
  EXPECT_EQ(i16_at(**r, 46), -16383);
}

}  // namespace
}  // namespace nuvro::tts
