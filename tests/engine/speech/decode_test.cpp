/*
 * Runs speech audio through decode_to_pcm and checks the float samples, rate and channel count
 * that come back, or the text of the error. The table at the start feeds raw bytes straight to the
 * sample converter; later tests build WAV files or have an encoder make compressed ones, then
 * decode them from memory through decode_bytes or from disk. error_of flattens a result to one
 * string, so that refusals can be compared as text. The remaining tests cover format hints, size
 * caps, and damaged or cut input.
 */
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/speech/decode.hpp"
#include "engine/speech/detail/sample_convert.hpp"
#include "tests/engine/support/audio_fixtures.hpp"

namespace nuvro::speech {
namespace {

using test_support::encode;
using test_support::sine;
using test_support::TempPath;
using test_support::wav_file;
using test_support::wav_s16;

template <class T>
std::vector<std::uint8_t> raw(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// bytes must hold exactly four samples, because the test derives the sample width from its size.
struct ConvertCase {
  detail::SampleKind kind;
  std::vector<std::uint8_t> bytes;  // two frames of two channels, packed: L0 R0 L1 R1
  std::vector<float> want;
};

TEST(SampleConvertTest, EveryFormatPackedAndPlanar) {
  using K = detail::SampleKind;
  // Integers are divided by the size of their negative range, so the lowest value gives exactly -1
  // and the highest stays just under 1. U8 is centred on 128 first: 255 becomes 127 / 128 =
  // 0.9921875 and 192 becomes 64 / 128 = 0.5. Floats pass through unclamped, as the -2.0f shows.
  const ConvertCase cases[] = {
      {K::U8, raw<std::uint8_t>({128, 0, 255, 192}), {0.0f, -1.0f, 0.9921875f, 0.5f}},
      {K::S16, raw<std::int16_t>({0, -32768, 32767, 16384}), {0.0f, -1.0f, 32767.0f / 32768.0f, 0.5f}},
      // 24-bit audio arrives in the top bits of 32-bit integers.
      {K::S32, raw<std::int32_t>({0, INT32_MIN, 0x7FFFFF00, 1 << 30}), {0.0f, -1.0f, 0x7FFFFF00 * 0x1p-31f, 0.5f}},
      {K::S64, raw<std::int64_t>({0, INT64_MIN, INT64_C(1) << 62, -(INT64_C(1) << 62)}), {0.0f, -1.0f, 0.5f, -0.5f}},
      {K::F32, raw<float>({0.25f, -2.0f, 1e-30f, 0.1f}), {0.25f, -2.0f, 1e-30f, 0.1f}},
      {K::F64, raw<double>({0.1, -1.0, 1e300, 0.5}), {static_cast<float>(0.1), -1.0f, static_cast<float>(1e300), 0.5f}},
  };
  for (const auto& c : cases) {
    // Bytes per sample: the S16 row has 8 bytes and gives 2, the S64 row has 32 and gives 8.
    const std::size_t width = c.bytes.size() / 4;
    std::vector<float> packed;
    const std::uint8_t* one[] = {c.bytes.data()};
    detail::append_samples(packed, c.kind, false, one, 2, 2);
    // The same frames split into one plane per channel.
    std::vector<std::uint8_t> left, right;
    // Sample 2f belongs to the left channel and 2f + 1 to the right. With a width of 2, frame 1
    // copies bytes 4 to 5 to left and 6 to 7 to right.
    for (int f = 0; f < 2; ++f) {
      left.insert(left.end(), c.bytes.begin() + (2 * f) * width, c.bytes.begin() + (2 * f + 1) * width);
      right.insert(right.end(), c.bytes.begin() + (2 * f + 1) * width, c.bytes.begin() + (2 * f + 2) * width);
    }
    std::vector<float> planar = {9.0f};  // appended after what is there
    const std::uint8_t* two[] = {left.data(), right.data()};
    detail::append_samples(planar, c.kind, true, two, 2, 2);
    ASSERT_EQ(packed.size(), 4u);
    ASSERT_EQ(planar.size(), 5u);
    // Comparing bit patterns tells 0.0f from -0.0f and leaves no room for rounding. The planar
    // index is one ahead because that vector began with one element.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::memcmp(&packed[i], &c.want[i], 4), 0) << static_cast<int>(c.kind) << " sample " << i << ": " << packed[i];
      EXPECT_EQ(std::memcmp(&planar[i + 1], &c.want[i], 4), 0) << static_cast<int>(c.kind) << " planar " << i;
    }
  }
}

SttResult<PcmBuffer> decode_bytes(std::vector<std::uint8_t> bytes, AudioFormat::Kind kind = AudioFormat::Kind::Wav,
                                  AudioLimits limits = {}) {
  return decode_to_pcm(AudioInput::bytes(std::move(bytes), AudioFormat::of(kind)), limits);
}

// A success becomes the word decoded, so a test that expects an error text fails with a readable
// mismatch and error() isn't called on a result that has none.
std::string error_of(const SttResult<PcmBuffer>& r) { return r ? "decoded" : r.error().display(); }

TEST(DecodeWavTest, StereoS16FramesInterleaved) {
  auto r = decode_bytes(wav_s16({-32768, 0, 16384, -16384, 32767, 1}, 22050, 2));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->sample_rate, 22050u);
  EXPECT_EQ(r->channels, 2);
  EXPECT_EQ(r->samples, (std::vector<float>{-1.0f, 0.0f, 0.5f, -0.5f, 32767.0f / 32768.0f, 1.0f / 32768.0f}));
}

TEST(DecodeWavTest, SampleWidths) {
  const std::vector<float> s = sine(8000, 1, 0.1);
  struct Case {
    std::uint16_t bits;
    std::uint16_t tag;
    float tolerance;
  };
  // Tag 1 marks integer PCM and 3 IEEE float. The input is scaled by 127, 32767 or 8388607 but
  // decoding divides by 128, 32768 or 8388608, so just the float case can match exactly. At a peak
  // near 0.5 the 8-bit error is up to 0.5 / 128 from the scale and another 0.5 / 128 from
  // rounding, about 0.0078, inside the tolerance of 0.01.
  for (const Case c : {Case{8, 1, 1.0f / 100}, Case{16, 1, 1e-4f}, Case{24, 1, 1e-6f}, Case{32, 3, 0.0f}}) {
    std::vector<std::uint8_t> data;
    for (float v : s) {
      // 8-bit WAV samples are unsigned with silence at 128. The wider integers are two's
      // complement, so casting to unsigned keeps the bit pattern: -1 in 16 bits is written as FF
      // FF.
      switch (c.bits) {
        case 8: data.push_back(static_cast<std::uint8_t>(std::lround(v * 127) + 128)); break;
        case 16: test_support::put_le(data, static_cast<std::uint16_t>(std::lround(v * 32767)), 2); break;
        case 24: test_support::put_le(data, static_cast<std::uint32_t>(std::lround(v * 8388607)), 3); break;
        default: {
          std::uint32_t u;
          std::memcpy(&u, &v, 4);
          test_support::put_le(data, u, 4);
        }
      }
    }
    auto r = decode_bytes(wav_file(data, 8000, 1, c.bits, c.tag));
    ASSERT_TRUE(r) << c.bits << ": " << error_of(r);
    ASSERT_EQ(r->samples.size(), s.size()) << c.bits;
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(r->samples[i], s[i], c.tolerance) << c.bits << " at " << i;
  }
}

struct Encoded {
  const char* label;
  const char* muxer;
  const char* encoder;
  AudioFormat::Kind kind;
  int rate;
  int channels;
};

class DecodeEncodedTest : public ::testing::TestWithParam<Encoded> {};

TEST_P(DecodeEncodedTest, DecodesToTheTracksRateAndChannels) {
  const Encoded& e = GetParam();
  const std::vector<float> pcm = sine(e.rate, e.channels, 0.3);
  auto r = decode_bytes(encode(e.muxer, e.encoder, pcm, e.rate, e.channels), e.kind);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->sample_rate, static_cast<std::uint32_t>(e.rate));
  EXPECT_EQ(r->channels, e.channels);
  // Samples are interleaved, so a count that isn't a multiple of the channels would mean a torn
  // frame.
  EXPECT_EQ(r->samples.size() % e.channels, 0u);
  // Lossy codecs pad and trim by a frame or so; the length is the signal's within 100 ms.
  const double secs = static_cast<double>(r->samples.size()) / (e.rate * e.channels);
  EXPECT_NEAR(secs, 0.3, 0.1) << e.label;
  // Half scale is the signal's own peak. The check catches silence or a wrong scale, while 0.15
  // leaves room for what lossy codecs do to the waveform.
  float peak = 0;
  for (float v : r->samples) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.15f) << e.label;
}

// The label becomes part of the test's name, so it must be unique here and made of letters, digits
// and underscores. FLAC and AAC appear in two containers each.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeEncodedTest,
    ::testing::Values(Encoded{"flac", "flac", "flac", AudioFormat::Kind::Flac, 16000, 1},
                      Encoded{"mp3", "mp3", "libmp3lame", AudioFormat::Kind::Mp3, 44100, 2},
                      Encoded{"vorbis", "ogg", "libvorbis", AudioFormat::Kind::Ogg, 44100, 2},
                      Encoded{"ogg_flac", "ogg", "flac", AudioFormat::Kind::Ogg, 16000, 1},
                      Encoded{"m4a", "ipod", "aac", AudioFormat::Kind::Mp4, 44100, 2},
                      Encoded{"adts", "adts", "aac", AudioFormat::Kind::Aac, 24000, 1},
                      Encoded{"adpcm_wav", "wav", "adpcm_ima_wav", AudioFormat::Kind::Wav, 16000, 1},
                      Encoded{"adpcm_ms", "wav", "adpcm_ms", AudioFormat::Kind::Wav, 16000, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DecodeRefusalTest, OpusHasNoDecoderAndWebmNoReader) {
  const std::vector<float> pcm = sine(48000, 1, 0.2);
  auto opus = decode_bytes(encode("ogg", "libopus", pcm, 48000, 1), AudioFormat::Kind::Opus);
  // rfind with position 0 can match only at the start, so this is a prefix test. The Ogg container
  // is read and the failure comes at the codec step, whereas WebM below fails earlier, at the
  // probe.
  EXPECT_EQ(error_of(opus).rfind("audio decode failed: codec: ", 0), 0u) << error_of(opus);
  auto webm = decode_bytes(encode("webm", "libopus", pcm, 48000, 1), AudioFormat::Kind::Webm);
  EXPECT_EQ(error_of(webm).rfind("audio decode failed: ffmpeg probe: ", 0), 0u) << error_of(webm);
}

TEST(DecodeInputTest, ErrorsByInput) {
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::pcm({1, 2}, 16000, 1))),
            "audio decode failed: decode_to_pcm called with already-decoded PCM input");
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::file("/nonexistent/a.wav"))), "io: /nonexistent/a.wav: No such file or directory");
  // The explicit length of 12 keeps the NUL and what follows it; built from the literal alone, the
  // string would end at /tmp/a.
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::file(std::string("/tmp/a\0b.wav", 12)))), "io: path contains a NUL byte");
  EXPECT_EQ(error_of(decode_bytes({})).rfind("audio decode failed: ffmpeg probe: ", 0), 0u);
  EXPECT_EQ(error_of(decode_bytes({'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'})).rfind("audio decode failed: ffmpeg probe: ", 0), 0u);
}

TEST(DecodeInputTest, HintOnlyOrdersTheProbe) {
  const auto wav = wav_s16({1, 2, 3, 4}, 8000, 1);
  for (auto kind : {AudioFormat::Kind::Mp3, AudioFormat::Kind::Mulaw, AudioFormat::Kind::Pcm, AudioFormat::Kind::Flac}) {
    auto r = decode_bytes(wav, kind);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->samples.size(), 4u);
  }
  // Files named without an extension, as a dot file or with the wrong extension.
  char dir[] = "/tmp/nuvro-speech-hint-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (const char* name : {"plain", ".wav", "x.mp3", "y.flac"}) {
    TempPath file;
    file.path = std::string(dir) + "/" + name;
    file.write(wav);
    auto r = decode_to_pcm(AudioInput::file(file.path));
    ASSERT_TRUE(r) << name << ": " << error_of(r);
    EXPECT_EQ(r->samples.size(), 4u);
  }
  ::rmdir(dir);
}

TEST(DecodeHintTest, FromPathAndFormat) {
  // The hint is the text after the last dot of the final path part, and a leading dot doesn't
  // count. A name that ends in a dot gives an empty hint, which differs from nullopt; an extension
  // that isn't valid UTF-8 gives none.
  const std::pair<std::string, std::optional<std::string>> paths[] = {
      {"/a/b.wav", "wav"}, {"x.tar.flac", "flac"}, {".wav", std::nullopt}, {"/d/.wav", std::nullopt},
      {"..", std::nullopt}, {"/a/..", std::nullopt}, {"noext", std::nullopt}, {"/a.b/noext", std::nullopt},
      {"a.\xff", std::nullopt}, {"a.", ""},
  };
  for (const auto& [path, hint] : paths) EXPECT_EQ(path_format_hint(path), hint) << path;
  EXPECT_EQ(format_hint(AudioFormat::mulaw(8000)), "raw");
  EXPECT_EQ(format_hint(AudioFormat::pcm(8000, 1, SampleFormat::I16)), "wav");
  EXPECT_EQ(format_hint(AudioFormat::of(AudioFormat::Kind::Mp4)), "mp4");
}

TEST(DecodeBadInputTest, TruncatedWavDecodesWhatIsThere) {
  auto wav = wav_s16({1, 2, 3, 4, 5, 6, 7, 8}, 8000, 1);
  wav.resize(wav.size() - 5);  // two and a half samples gone
  auto r = decode_bytes(wav);
  ASSERT_TRUE(r) << error_of(r);
  // Sixteen bytes of samples less five leave eleven: five whole samples and one odd byte. Either
  // dropping or completing the partial sample is accepted.
  EXPECT_GE(r->samples.size(), 5u);
  EXPECT_LE(r->samples.size(), 6u);
}

TEST(DecodeBadInputTest, HeadersClaimingTooMuchReserveNothing) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 100; ++i) test_support::put_le(data, static_cast<std::uint16_t>(i), 2);
  // Ten hours of stereo 48 kHz claimed in the data chunk; and a rate of 2^32 - 1.
  auto long_claim = decode_bytes(wav_file(data, 48000, 2, 16, 1, INT64_C(48000) * 2 * 2 * 36000));
  ASSERT_TRUE(long_claim) << error_of(long_claim);
  EXPECT_EQ(long_claim->samples.size(), 100u);
  // The claim amounts to 3,456,000,000 samples. A capacity under 1,048,576 shows that the buffer
  // wasn't sized from the header.
  EXPECT_LT(long_claim->samples.capacity(), 1u << 20);
  auto fast = decode_bytes(wav_file(data, 0xFFFFFFFFu, 1, 16));
  if (fast) {
    EXPECT_LE(fast->samples.size(), 100u);
  }
}

TEST(DecodeBadInputTest, DecodedSampleCap) {
  const std::vector<float> pcm = sine(16000, 1, 0.5);
  const auto flac = encode("flac", "flac", pcm, 16000, 1);
  AudioLimits limits;
  // 0.5 s at 16000 Hz is 8000 samples, and FLAC keeps the count exact. A cap of 4000 refuses them,
  // while a cap equal to the count lets them through, so the limit is inclusive.
  limits.max_decoded_samples = 4000;
  EXPECT_EQ(error_of(decode_bytes(flac, AudioFormat::Kind::Flac, limits)),
            "audio decode failed: decoded audio exceeds 4000 samples");
  limits.max_decoded_samples = pcm.size();
  EXPECT_TRUE(decode_bytes(flac, AudioFormat::Kind::Flac, limits));
}

TEST(DecodeBadInputTest, CorruptFrameFailsTheCall) {
  const auto flac = encode("flac", "flac", sine(16000, 1, 0.5), 16000, 1);
  log::Capture capture;
  int failures = 0;
  // Damage one byte inside the frames at a few places; each damaged frame must fail the call,
  // never decode quietly to other samples.
  for (std::size_t at : {flac.size() / 2, flac.size() / 3, flac.size() - 40}) {
    auto bad = flac;
    // XOR with a non-zero value is sure to change the byte.
    bad[at] ^= 0x5A;
    auto r = decode_bytes(bad, AudioFormat::Kind::Flac);
    if (!r) {
      ++failures;
      EXPECT_EQ(error_of(r).rfind("audio decode failed: decode: ", 0), 0u) << error_of(r);
    }
  }
  EXPECT_GT(failures, 0);
  // The library's own complaints go to the logging facade.
  EXPECT_FALSE(capture.events_for("nuvro_speech::ffmpeg").empty());
}

TEST(DecodeBadInputTest, StopsWhereTheRateChanges) {
  // Two ADTS streams back to back: the second one's frames carry another rate.
  auto first = encode("adts", "aac", sine(24000, 1, 0.3), 24000, 1);
  const auto second = encode("adts", "aac", sine(16000, 1, 0.6), 16000, 1);
  // Decoded before second is appended to first, to give the length of the first stream alone.
  auto one = decode_bytes(first, AudioFormat::Kind::Aac);
  ASSERT_TRUE(one) << error_of(one);
  first.insert(first.end(), second.begin(), second.end());
  auto both = decode_bytes(first, AudioFormat::Kind::Aac);
  ASSERT_TRUE(both) << error_of(both);
  EXPECT_EQ(both->sample_rate, 24000u);
  EXPECT_EQ(both->channels, 1);
  // Nothing of the second stream is appended (the decoder's last frame of the first may be held back).
  EXPECT_LE(both->samples.size(), one->samples.size());
  // An AAC frame holds 1024 samples, so in mono the slack is two frames.
  EXPECT_GE(both->samples.size() + 2048, one->samples.size());
}

TEST(DecodeFileTest, WholeFileIsReadIntoOneBufferOfItsSize) {
  // The read that finds the end lands in the one spare byte: the buffer is never regrown (and
  // so never copied) for it.
  TempPath f(".wav");
  const std::vector<std::uint8_t> bytes(100000, 7);
  f.write(bytes);
  auto read = read_audio_file(f.path, 1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(read->capacity(), bytes.size() + 1);
}

TEST(DecodeFileTest, ByteCapAndDevices) {
  TempPath f(".wav");
  f.write(wav_s16({1, 2, 3, 4}, 8000, 1));
  AudioLimits limits;
  limits.max_file_bytes = 20;
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::file(f.path), limits)), "io: " + f.path + ": File too large");
  limits.max_file_bytes = 1 << 20;
  // /dev/zero reports a size of 0 and has no end, so a check of the reported size can't catch it;
  // the cap has to hold during the read.
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::file("/dev/zero"), limits)), "io: /dev/zero: File too large");
  EXPECT_EQ(error_of(decode_to_pcm(AudioInput::file("/tmp"))), "io: /tmp: Is a directory");
}

}  // namespace
}  // namespace nuvro::speech
