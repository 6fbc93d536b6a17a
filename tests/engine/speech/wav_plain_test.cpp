/*
 * Checks that the direct reader for plain WAV data gives the same answer as FFmpeg, or declines
 * and leaves the input to FFmpeg. Small builders assemble RIFF bytes in memory, with true or false
 * size fields, and a table pairs each input with whether the direct reader should take it. The
 * main test sends each input through the direct reader, through FFmpeg and through the public
 * decode_to_pcm, then compares the outcomes and, where audio came out, the samples. Two short
 * tests cover the text of the sample cap error and a library that cannot be loaded.
 */
#include <climits>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/speech/decode.hpp"
#include "engine/speech/detail/decode_paths.hpp"
#include "engine/speech/detail/ffmpeg_api.hpp"
#include "tests/engine/support/audio_fixtures.hpp"
#include "tests/engine/support/decode_results.hpp"

namespace nuvro::speech {
namespace {

using test_support::describe_result;
using test_support::encode;
using test_support::put_le;
using test_support::sample_difference;
using test_support::sine;
using Bytes = std::vector<std::uint8_t>;

struct Chunk {
  std::string id;
  Bytes body;
  std::int64_t size_claim = -1;  // the size field, when it lies
};

Bytes riff(const std::vector<Chunk>& chunks, const char* form = "WAVE") {
  // The length 8 is given because the literal contains NULs; without it the string would stop
  // after "RIFF". The four zeros hold the place of the size field, which is filled in at the end.
  const std::string head = std::string("RIFF\0\0\0\0", 8) + form;
  Bytes out(head.begin(), head.end());
  out.reserve(1 << 16);
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    put_le(out, c.size_claim >= 0 ? static_cast<std::uint64_t>(c.size_claim) : c.body.size(), 4);
    // No pad byte follows an odd body, so the chunks lie in the file just as the case lists them.
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  // The RIFF size counts what follows its own field: with a single data chunk of 100 bytes the
  // file has 12 + 8 + 100 = 120 bytes and the field says 112. It gives the real length even where
  // a chunk's size lies.
  const auto riff_size = static_cast<std::uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff_size, 4);
  return out;
}

// A block other than -1 puts a chosen block size in the header: "block_align_lies" passes 6 where
// two 16-bit channels take 4 bytes. The extension is appended raw, so its own length field must be
// part of it.
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, int block = -1,
          std::vector<std::uint8_t> extension = {}) {
  Bytes b;
  test_support::put_wav_format(b, tag, channels, rate, bits, block);
  b.insert(b.end(), extension.begin(), extension.end());
  return b;
}

// Sample bytes that are a little of everything: a ramp through the whole range of each byte.
Bytes ramp(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // 37 is odd, so i * 37 takes each of the 256 byte values once within a block of 256. Adding i >>
  // 8 shifts every further block by one, which keeps the blocks from repeating: with seed 0, b[0]
  // is 0 and b[256] is 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 8));
  return b;
}

Bytes floats(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

Bytes s16_of(const std::vector<float>& pcm) {
  Bytes b;
  // Samples must lie within -1 to 1, or the 16-bit cast wraps. 0.5 gives 16383.5 and rounds to
  // 16384; -1 gives -32767, stored as 0x8001.
  for (float v : pcm) put_le(b, static_cast<std::uint16_t>(std::lround(v * 32767)), 2);
  return b;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

struct WavCase {
  const char* label;
  Bytes bytes;
  // Also true where the answer is an error, as for the file over the sample cap.
  bool plain;  // the direct reader answers
  AudioLimits limits = {};
};

std::vector<WavCase> cases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Bytes list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 0};
  AudioLimits cap;
  // In 16-bit mono, 2000 bytes are 1000 samples, one over this cap, and 1998 bytes are 999, which
  // just fit. The two cap cases below sit on either side of the limit.
  cap.max_decoded_samples = 999;
  const auto mono = sine(16000, 1, 0.1);
  const auto stereo = sine(44100, 2, 0.2);
  // Sizes are chosen around whole frames. "cut_mid_frame" holds 203 bytes but claims 220: 50
  // stereo frames of 4 bytes and 3 bytes left over. "many_channels" has 256 channels of 2 bytes,
  // so its 1536 bytes are 3 frames.
  std::vector<WavCase> out = {
      {"s16_stereo", riff({{"fmt ", fmt(1, 2, 22050, 16)}, {"data", ramp(4000)}}), true},
      {"u8_mono", riff({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", ramp(999)}}), true},
      {"s24_stereo", riff({{"fmt ", fmt(1, 2, 48000, 24)}, {"data", ramp(6 * 700)}}), true},
      {"s32_mono", riff({{"fmt ", fmt(1, 1, 48000, 32)}, {"data", ramp(4 * 513)}}), true},
      {"s64_mono", riff({{"fmt ", fmt(1, 1, 8000, 64)}, {"data", ramp(8 * 33)}}), true},
      {"f32_specials", riff({{"fmt ", fmt(3, 2, 16000, 32)}, {"data", floats({0.5f, -2.0f, nan, inf, -inf, 1e-40f})}}), true},
      {"f64_mono", riff({{"fmt ", fmt(3, 1, 16000, 64)}, {"data", ramp(8 * 40)}}), true},
      {"fmt_18_empty_extension", riff({{"fmt ", fmt(1, 1, 16000, 16, -1, {0, 0})}, {"data", ramp(200)}}), true},
      {"list_fact_junk_before_data",
       riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"LIST", list}, {"fact", {1, 0, 0, 0}}, {"JUNK", Bytes(6)}, {"data", ramp(300)}}),
       true},
      {"written_by_the_muxer", encode("wav", "pcm_s16le", stereo, 44100, 2), true},
      {"sine_s16_mono", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", s16_of(mono)}}), true},
      {"cut_mid_frame", riff({{"fmt ", fmt(1, 2, 8000, 16)}, {"data", ramp(4 * 50 + 3), 4 * 50 + 3 + 17}}), true},
      {"claims_ten_hours", riff({{"fmt ", fmt(1, 2, 48000, 16)}, {"data", ramp(400), INT64_C(48000) * 4 * 36000}}), true},
      {"claims_data_none_there", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", {}, 100}}), true},
      {"odd_byte_at_the_end", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(3)}}), true},
      {"highest_rate", riff({{"fmt ", fmt(1, 1, INT_MAX, 16)}, {"data", ramp(64)}}), true},
      {"many_channels", riff({{"fmt ", fmt(1, 256, 8000, 16)}, {"data", ramp(512 * 3)}}), true},
      {"over_the_sample_cap", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(2000)}}), true, cap},
      {"at_the_sample_cap", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(1998)}}), true, cap},
      // 16-bit stereo holding compressed frames (MP3 needs no sync word of its own here).
      {"mp3_frames_as_pcm", riff({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", encode("mp3", "libmp3lame", stereo, 44100, 2)}}),
       true},
      // Everything below is left to FFmpeg.
      {"data_size_zero", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100), 0}}), false},
      {"data_size_unknown", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100), 0xFFFFFFFF}}), false},
      {"chunk_after_data", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100)}, {"LIST", list}}), false},
      {"two_data_chunks", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100)}, {"data", ramp(50)}}), false},
      {"rate_zero", riff({{"fmt ", fmt(1, 1, 0, 16)}, {"data", ramp(100)}}), false},
      {"rate_past_int", riff({{"fmt ", fmt(1, 1, 0x80000000u, 16)}, {"data", ramp(100)}}), false},
      {"no_channels", riff({{"fmt ", fmt(1, 0, 8000, 16)}, {"data", ramp(100)}}), false},
      {"block_align_lies", riff({{"fmt ", fmt(1, 2, 8000, 16, 6)}, {"data", ramp(120)}}), false},
      {"twelve_bit", riff({{"fmt ", fmt(1, 1, 8000, 12)}, {"data", ramp(100)}}), false},
      {"float_16_bit", riff({{"fmt ", fmt(3, 1, 8000, 16)}, {"data", ramp(100)}}), false},
      {"extensible", riff({{"fmt ", fmt(0xFFFE, 2, 8000, 16, -1, Bytes(24))}, {"data", ramp(100)}}), false},
      {"fmt_extension_bytes", riff({{"fmt ", fmt(1, 1, 8000, 16, -1, {2, 0, 0, 0})}, {"data", ramp(100)}}), false},
      {"odd_list_size", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"LIST", Bytes(5)}, {"data", ramp(100)}}), false},
      {"short_list", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"LIST", Bytes(2)}, {"data", ramp(100)}}), false},
      {"cue_chunk", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"cue ", Bytes(4)}, {"data", ramp(100)}}), false},
      {"junk_before_fmt", riff({{"JUNK", Bytes(4)}, {"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100)}}), false},
      {"not_wave", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100)}}, "AVI "), false},
      {"no_data_chunk", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"JUNK", ramp(100)}}), false},
      {"header_cut_short", cut(riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(100)}}), 30), false},
      {"adpcm", encode("wav", "adpcm_ima_wav", sine(16000, 1, 0.5), 16000, 1), false},
      // FFmpeg finds the AC-3 stream and refuses it.
      {"spdif_burst", riff({{"fmt ", fmt(1, 2, 48000, 16)}, {"data", encode("spdif", "ac3", sine(48000, 2, 0.2), 48000, 2)}}),
       false},
  };
  return out;
}

TEST(PlainWavTest, AnswersAsFfmpegDoesOrLeavesItToFfmpeg) {
  for (const WavCase& c : cases()) {
    SCOPED_TRACE(c.label);
    const auto direct = detail::decode_plain_wav(c.bytes, c.limits);
    // An empty optional means that the reader declined, while a held error counts as an answer.
    // ASSERT leaves the whole test, so the cases after a failing one are not run.
    ASSERT_EQ(direct.has_value(), c.plain);
    const auto viaffmpeg = detail::decode_with_ffmpeg(c.bytes, std::string("wav"), c.limits);
    // Every path decode_to_pcm can take ends as one of these two.
    const auto chosen = decode_to_pcm(AudioInput::bytes(c.bytes, AudioFormat::of(AudioFormat::Kind::Wav)), c.limits);
    if (!direct) {
      EXPECT_EQ(describe_result(chosen), describe_result(viaffmpeg));
      continue;
    }
    const auto& d = *direct;
    // Has to come before the sample comparison: *viaffmpeg is read only after both results were
    // described alike, and only when the direct one holds audio.
    ASSERT_EQ(describe_result(d), describe_result(viaffmpeg));
    EXPECT_EQ(describe_result(chosen), describe_result(d));
    if (d) {
      EXPECT_EQ(sample_difference(*d, *viaffmpeg), "");
    }
  }
}

TEST(PlainWavTest, SampleCapErrorIsTheDecoders) {
  AudioLimits cap;
  cap.max_decoded_samples = 10;
  // 22 bytes of 16-bit mono are 11 samples, one more than the cap. The expected message names the
  // limit of 10, not the count found.
  const Bytes wav = riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", ramp(22)}});
  EXPECT_EQ(describe_result(*detail::decode_plain_wav(wav, cap)), "audio decode failed: decoded audio exceeds 10 samples");
}

TEST(FfmpegLoadTest, MissingLibraryIsNamedInTheError) {
  const char* const missing[] = {"libavutil-not-installed.so.0"};
  const detail::FfmpegLoad load = detail::load_ffmpeg(missing);
  EXPECT_FALSE(load.ok());
  EXPECT_NE(load.error.find("libavutil-not-installed.so.0"), std::string::npos) << load.error;
  // A failed load leaves the function pointers null, so ok() has to be checked before the api is
  // used. The failure stays in this one object; the shared ffmpeg() is still fine below.
  EXPECT_EQ(load.api.av_malloc, nullptr);
  // The versions built against are there on this machine.
  EXPECT_TRUE(detail::ffmpeg().ok()) << detail::ffmpeg().error;
  ASSERT_EQ(detail::ffmpeg_libraries().size(), 3u);
}

}  // namespace
}  // namespace nuvro::speech
