/*
 * Checks the native FLAC reader against FFmpeg over three sets of streams: ones FFmpeg's encoder
 * makes, the same kind damaged, and ones written bit by bit here. The hand-written ones start as
 * Stream, Frame and Coding descriptions, which write_flac turns into bytes by way of put_frame,
 * put_subframe and put_residual, with both CRCs computed over whatever was written. Each stream
 * becomes a FlacCase that says whether the native reader should answer or decline.
 * hold_against_ffmpeg then decodes it by the native reader, by FFmpeg and by decode_to_pcm, and
 * compares outcomes and samples.
 */
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/speech/decode.hpp"
#include "engine/speech/detail/decode_paths.hpp"
#include "tests/engine/support/audio_fixtures.hpp"
#include "tests/engine/support/decode_results.hpp"

namespace nuvro::speech {
namespace {

using test_support::describe_result;
using test_support::encode;
using test_support::EncodeOptions;
using test_support::sample_difference;
using test_support::sine;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int32_t>;

// ---- A FLAC writer for what the encoder never writes: other depths, header codes, escaped and
// long Rice codes, and faults behind correct CRCs.

class BitWriter {
 public:
  // Bits go in from the most significant down, and a new byte is appended when the last one is
  // full. On an empty writer put(5, 3) leaves 0xA0 with three bits used. Negative values cast to
  // 64 bits come out as n-bit two's complement, since the bits above n are never looked at.
  void put(std::uint64_t v, unsigned n) {  // the low n bits
    for (unsigned i = n; i-- > 0;) {
      if (used_ == 0) out_.push_back(0);
      if ((v >> i) & 1) out_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // The unary code used for Rice quotients and for the wasted-bits count. The zeros go out one at
  // a time, so a run may be far longer than the 64 bits one put can take.
  void zeros_then_one(std::uint64_t zeros) {
    for (std::uint64_t i = 0; i < zeros; ++i) put(0, 1);
    put(1, 1);
  }
  // Does nothing when the writer already stands on a byte boundary, so a frame meant to show
  // non-zero padding has to end inside a byte. The padding_not_zero case does: 8 subframe header
  // bits and one 12-bit sample make 20, leaving 4 bits to fill with ones.
  void align(bool ones = false) {
    while (used_ != 0) put(ones ? 1 : 0, 1);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  // Bits taken in the last byte of out_; 0 means that byte is full or there is none yet, and the
  // next bit needs a new one.
  unsigned used_ = 0;
};

// CRC-8 with polynomial 0x07, starting from zero, most significant bit first. `from` is where the
// frame begins, because b holds the whole stream so far.
std::uint8_t crc8_of(const Bytes& b, std::size_t from) {
  unsigned c = 0;
  for (std::size_t i = from; i < b.size(); ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = ((c << 1) ^ (c & 0x80 ? 0x07 : 0)) & 0xFF;
  }
  return static_cast<std::uint8_t>(c);
}

// CRC-16 with polynomial 0x8005, starting from zero. Each byte enters at the top of the register,
// so bits are taken in the order BitWriter laid them down.
std::uint16_t crc16_of(const Bytes& b, std::size_t from) {
  unsigned c = 0;
  for (std::size_t i = from; i < b.size(); ++i) {
    c ^= unsigned{b[i]} << 8;
    for (int k = 0; k < 8; ++k) c = ((c << 1) ^ (c & 0x8000 ? 0x8005 : 0)) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(c);
}

// How one channel's subframe is written.
struct Coding {
  enum class Kind { Constant, Verbatim, Fixed, Lpc } kind = Kind::Fixed;
  unsigned order = 2;            // Fixed (5 and up are reserved) and Lpc
  std::vector<int> coefs;        // Lpc: coefs[j] weighs the sample j + 1 back
  unsigned precision = 15;       // Lpc; 16 writes the reserved code
  int shift = 0;                 // Lpc
  // Low bits dropped from every sample before coding. The samples must have that many zero bits at
  // the bottom, or what is dropped is lost.
  unsigned wasted = 0;
  unsigned method = 0;           // 0: 4-bit Rice parameters, 1: 5-bit (2 is reserved)
  unsigned partition_order = 0;
  int param = -1;                // every partition's parameter; -1 picks one per partition
  int escape = -1;               // >= 0: every partition raw, this many bits a residual
  bool pad_bit = false;          // the subframe's zero bit set

  // The setters change the object and return a reference to it through the comma operator, so they
  // chain on a temporary such as fixed(2).escaped(12).parts(3). That reference is good until the
  // end of the full expression; pass it on by value there and don't keep it.
  Coding& escaped(int bits) { return escape = bits, *this; }
  Coding& rice(unsigned m, int k = -1) { return method = m, param = k, *this; }
  Coding& parts(unsigned order) { return partition_order = order, *this; }
  Coding& wasting(unsigned n) { return wasted = n, *this; }
  Coding& padded() { return pad_bit = true, *this; }
};

Coding constant() { return {Coding::Kind::Constant}; }
Coding verbatim() { return {Coding::Kind::Verbatim}; }
Coding fixed(unsigned order) { return {Coding::Kind::Fixed, order}; }
// The order is taken from the number of coefficients, so the two can't disagree in the subframe
// header.
Coding lpc(std::vector<int> coefs, int shift, unsigned precision = 15) {
  Coding c{Coding::Kind::Lpc, static_cast<unsigned>(coefs.size())};
  c.coefs = std::move(coefs);
  c.shift = shift;
  c.precision = precision;
  return c;
}

// Predicts sample i from the ones before it; i must be at least the order, or the index runs below
// zero. The right shift rounds towards minus infinity, -3 >> 1 being -2, and a decoder has to
// round the same way to get the samples back. A negative shift is not applied, as it is written
// just to have a header that gets declined.
std::int64_t predict(const Coding& c, const Samples& x, std::size_t i) {
  if (c.kind == Coding::Kind::Lpc) {
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < c.coefs.size(); ++j) sum += std::int64_t{c.coefs[j]} * x[i - 1 - j];
    return c.shift >= 0 ? sum >> c.shift : sum;
  }
  // The row is the order. Order 2 carries a straight line on: after 10 and 13 it predicts 2 * 13 -
  // 10 = 16. Row 5 is not an order FLAC defines; it gives fixed_order_5 residuals to go with its
  // reserved type code.
  static const std::vector<std::vector<int>> kFixed = {{},           {1},           {2, -1},
                                                       {3, -3, 1},   {4, -6, 4, -1}, {5, -10, 10, -5, 1}};
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < kFixed[c.order].size(); ++j) sum += std::int64_t{kFixed[c.order][j]} * x[i - 1 - j];
  return sum;
}

// r holds the block's residuals without the warm-up samples, so it is shorter than block by the
// order. The block must divide evenly into 1 << partition_order parts: the shift that finds a
// part's size drops any remainder, and those residuals would not be written.
void put_residual(BitWriter& w, const Coding& c, const std::vector<std::int64_t>& r, std::size_t block) {
  w.put(c.method, 2);
  w.put(c.partition_order, 4);
  const unsigned param_bits = c.method == 0 ? 4 : 5;
  const std::size_t per = block >> c.partition_order;
  std::size_t at = 0;
  for (std::size_t p = 0; p < (std::size_t{1} << c.partition_order); ++p) {
    // The first partition gives up the places the warm-up samples take. With 1000 samples, order 2
    // and 8 partitions it holds 123 residuals and the others 125, 998 in all. In
    // first_partition_empty 16 samples in 8 parts give 2 each, and order 2 leaves none for the
    // first.
    const std::size_t n = p == 0 ? (per > c.order ? per - c.order : 0) : per;
    if (c.escape >= 0) {
      // A parameter of all ones, 15 or 31 by method, marks a raw partition. The width follows in 5
      // bits, so 31 is the widest, and a width of 0 writes no residual bits at all, which is right
      // when every residual is zero.
      w.put((1u << param_bits) - 1, param_bits);
      w.put(static_cast<unsigned>(c.escape), 5);
      for (std::size_t i = 0; i < n; ++i)
        w.put(static_cast<std::uint64_t>(r[at + i]), static_cast<unsigned>(c.escape));
    } else {
      // This is the sum of magnitudes; the loop below compares it with n times a power of two
      // instead of dividing. For 100 residuals summing to 1000 it passes 200, 400 and 800 and
      // stops at 1600, so k is 3. The bound on k stops it at 14 or 30, one short of the escape
      // code. An empty partition runs up to that bound, which does no harm as nothing is coded
      // with it.
      std::uint64_t mean = 0;
      for (std::size_t i = 0; i < n; ++i) mean += static_cast<std::uint64_t>(std::llabs(r[at + i]));
      unsigned k = 0;
      if (c.param >= 0) k = static_cast<unsigned>(c.param);
      else
        while (k + 2 < (1u << param_bits) && (std::uint64_t{1} << (k + 1)) * n <= mean) ++k;
      w.put(k, param_bits);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = r[at + i];
        // Folds the sign into the low bit, so small magnitudes stay small: 0, -1, 1, -2 become 0,
        // 1, 2, 3. With k = 2, -5 becomes 9, written as quotient 2 in unary (001) and then the low
        // bits 01.
        const std::uint64_t u =
            v >= 0 ? static_cast<std::uint64_t>(v) << 1 : (static_cast<std::uint64_t>(-v) << 1) - 1;
        w.zeros_then_one(u >> k);
        if (k > 0) w.put(u, k);
      }
    }
    at += n;
  }
}

// depth is that of the channel as coded, which for a side channel is one more than the stream's.
// The order of the writes is the format's: header, wasted-bits count, warm-up samples, then for
// Lpc the coefficients, then the residuals.
void put_subframe(BitWriter& w, const Samples& signal, unsigned depth, const Coding& c) {
  w.put(c.pad_bit ? 1 : 0, 1);
  unsigned type = 0;
  switch (c.kind) {
    case Coding::Kind::Constant: type = 0; break;
    case Coding::Kind::Verbatim: type = 1; break;
    // Fixed order 5 comes out as 13, a reserved type. Lpc order 1 gives 32 and order 32 gives 63,
    // the largest the 6 bits hold.
    case Coding::Kind::Fixed: type = 8 + c.order; break;
    case Coding::Kind::Lpc: type = 31 + c.order; break;
  }
  w.put(type, 6);
  w.put(c.wasted > 0 ? 1 : 0, 1);
  // The count is written less one in unary, the flag bit before it having said that it is not
  // zero: 4 wasted bits are 0001.
  if (c.wasted > 0) w.zeros_then_one(c.wasted - 1);
  // Everything after the header is sized by what is left. With all 16 bits of a 16-bit channel
  // wasted this is 0, and the constant's value takes no bits.
  const unsigned bits = depth - c.wasted;
  Samples x;
  for (std::int32_t v : signal) x.push_back(v >> c.wasted);
  if (c.kind == Coding::Kind::Constant) {
    w.put(static_cast<std::uint64_t>(x[0]), bits);
    return;
  }
  if (c.kind == Coding::Kind::Verbatim) {
    for (std::int32_t v : x) w.put(static_cast<std::uint64_t>(v), bits);
    return;
  }
  // Warm-up samples go out whole, as there is nothing to predict them from. The signal must have
  // at least `order` samples.
  for (unsigned i = 0; i < c.order; ++i) w.put(static_cast<std::uint64_t>(x[i]), bits);
  if (c.kind == Coding::Kind::Lpc) {
    // The precision is stored less one, so 16 writes 15, the reserved code. The shift is a 5-bit
    // two's complement number, and -1 goes out as five ones.
    w.put(c.precision - 1, 4);
    w.put(static_cast<std::uint64_t>(c.shift), 5);
    for (int v : c.coefs) w.put(static_cast<std::uint64_t>(v), c.precision);
  }
  std::vector<std::int64_t> r;
  // Predicted from the true samples, which a lossless decoder has rebuilt by the time it reaches
  // i. The values are 64-bit because a residual can be much wider than the samples.
  for (std::size_t i = c.order; i < x.size(); ++i) r.push_back(x[i] - predict(c, x, i));
  put_residual(w, c, r, x.size());
}

// Things a frame can get wrong behind a correct CRC.
enum class Flaw { None, HeaderReservedBit, HeaderCrc, PaddingNotZero, OverlongNumber };

// Describes a frame by the sound it should give. put_frame works out the mid and side channels, so
// `coding` applies to the channels as coded, after that step: with assignment 9, coding[0] is the
// side channel's.
struct Frame {
  std::vector<Samples> channels;  // as heard: left, right, ...
  std::vector<Coding> coding;     // one per channel, or one for all
  unsigned assignment = 0;        // 8, 9, 10: left/side, side/right, mid/side; else independent
  int block_code = -1;            // -1: the shortest that says the size
  unsigned rate_code = 0;         // 0: STREAMINFO's; 12, 13, 14 write the stream's rate after the number
  unsigned bits_code = 0;         // 0: STREAMINFO's
  std::int64_t number = -1;       // -1: the next one
  Flaw flaw = Flaw::None;

  // Sets the header codes by hand. They are not checked against the signal, so a frame can be made
  // to disagree with STREAMINFO.
  Frame& spelled(unsigned rate, unsigned bits = 0, int block = -1) {
    return rate_code = rate, bits_code = bits, block_code = block, *this;
  }
  Frame& numbered(std::int64_t n) { return number = n, *this; }
  Frame& flawed(Flaw f) { return flaw = f, *this; }
};

// What STREAMINFO states, which need not match the frames; the cases with faults rely on that. The
// cases fill it with designated initializers, so fields named together must keep the order they
// are declared in here.
struct Stream {
  std::uint32_t rate = 16000;
  unsigned channels = 1;
  unsigned bits = 16;
  std::uint32_t min_block = 16;
  std::uint32_t max_block = 4096;
  std::uint32_t min_frame = 0;  // bytes; 0: not known
  std::uint32_t max_frame = 0;
  std::int64_t total = -1;  // -1: the frames' sum
  bool variable = false;
  std::vector<std::pair<std::uint8_t, Bytes>> metadata;  // blocks after STREAMINFO, by type
  std::vector<std::pair<std::uint8_t, Bytes>> before;    // blocks before it
};

// The UTF-8-like form frame headers use, stretched past what UTF-8 allows. Numbers under 128 take
// one byte unless an overlong form is asked for.
void put_number(Bytes& out, std::uint64_t v, bool overlong) {
  if (v < 0x80 && !overlong) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  // `extra` counts continuation bytes of 6 bits each, and the lead byte has room for 6 - extra
  // more: 11 bits in two bytes, 16 in three, 21 in four. Sample number 131070 needs 17 bits, so it
  // becomes F0 9F BF BE.
  unsigned extra = 1;
  while (v >= (std::uint64_t{1} << (6 * extra + 6 - extra))) ++extra;
  // One byte more than needed, with the value unchanged: frame number 0 becomes E0 80 80.
  if (overlong) ++extra;
  // The shift leaves extra + 1 ones at the top of the low byte, C0 for one continuation byte and
  // F0 for three; the cast drops the rest.
  out.push_back(static_cast<std::uint8_t>((0xFF00u >> (extra + 1)) | (v >> (6 * extra))));
  for (unsigned i = extra; i-- > 0;) out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> (6 * i)) & 0x3F)));
}

// Appends one frame. index and first_sample both come in because the header carries the frame's
// index in a stream of fixed blocks and its first sample's position in a variable one.
void put_frame(Bytes& out, const Stream& s, const Frame& f, std::uint64_t index, std::uint64_t first_sample) {
  const std::size_t start = out.size();
  const auto block = static_cast<std::uint32_t>(f.channels[0].size());
  int code = f.block_code;
  // Starts from the codes that spell the size out after the header, in one byte up to 256 samples
  // and in two above. A size with a code of its own then replaces that: 4096 is 256 << 4, so code
  // 12, while 1000 stays at 7.
  if (code < 0) {
    code = block <= 256 ? 6 : 7;
    if (block == 192) code = 1;
    for (int c = 2; c <= 5; ++c)
      if (block == 576u << (c - 2)) code = c;
    for (int c = 8; c <= 15; ++c)
      if (block == 256u << (c - 8)) code = c;
  }
  out.push_back(0xFF);
  // The low bit tells whether the number that follows counts samples or frames.
  out.push_back(s.variable ? 0xF9 : 0xF8);
  out.push_back(static_cast<std::uint8_t>(code << 4 | f.rate_code));
  // Below 8 the code is the channel count less one, whatever f.assignment holds, so an independent
  // pair gets 1.
  const unsigned assignment = f.assignment >= 8 ? f.assignment : static_cast<unsigned>(f.channels.size()) - 1;
  out.push_back(
      static_cast<std::uint8_t>(assignment << 4 | f.bits_code << 1 | (f.flaw == Flaw::HeaderReservedBit)));
  put_number(out, f.number >= 0 ? static_cast<std::uint64_t>(f.number) : s.variable ? first_sample : index,
             f.flaw == Flaw::OverlongNumber);
  // The spelled-out size comes after the number and before the rate, stored less one so that 256
  // fits in a byte.
  if (code == 6) out.push_back(static_cast<std::uint8_t>(block - 1));
  if (code == 7) {
    out.push_back(static_cast<std::uint8_t>((block - 1) >> 8));
    out.push_back(static_cast<std::uint8_t>(block - 1));
  }
  // Code 12 gives the rate in kHz, 13 in Hz and 14 in tens of Hz: 44100 is written as 44100 under
  // 13 and as 4410 under 14. The divisions drop any remainder, so the rate has to suit the code.
  if (f.rate_code == 12) out.push_back(static_cast<std::uint8_t>(s.rate / 1000));
  if (f.rate_code == 13 || f.rate_code == 14) {
    const std::uint32_t v = f.rate_code == 13 ? s.rate : s.rate / 10;
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Taken over the header from the sync code to here. A wrong value goes in before the frame's
  // CRC-16 is computed, so that one still matches and the header's check alone fails.
  out.push_back(static_cast<std::uint8_t>(crc8_of(out, start) ^ (f.flaw == Flaw::HeaderCrc ? 1 : 0)));
  // The coded channels and their depths.
  std::vector<Samples> coded = f.channels;
  // A side channel needs one bit more than the stream's depth: 8388607 - (-8388608) is 16777215,
  // which takes 25 bits with its sign.
  std::vector<unsigned> depth(f.channels.size(), s.bits);
  if (f.assignment >= 8) {
    const Samples& l = f.channels[0];
    const Samples& r = f.channels[1];
    Samples side, mid;
    for (std::size_t i = 0; i < block; ++i) {
      side.push_back(l[i] - r[i]);
      // The halving drops the sum's low bit. A decoder gets it back from the side channel, because
      // l + r and l - r are odd or even together: 5 and 2 give mid 3 and side 3, and 3 * 2 + 1 is
      // the sum 7.
      mid.push_back((l[i] + r[i]) >> 1);
    }
    if (f.assignment == 8) coded = {l, side}, depth[1] += 1;
    if (f.assignment == 9) coded = {side, r}, depth[0] += 1;
    if (f.assignment == 10) coded = {mid, side}, depth[1] += 1;
  }
  BitWriter w;
  for (std::size_t c = 0; c < coded.size(); ++c)
    put_subframe(w, coded[c], depth[c], f.coding.size() == 1 ? f.coding[0] : f.coding[c]);
  // The footer CRC starts on a byte boundary, so the subframes are padded first and the padding is
  // covered by it.
  w.align(f.flaw == Flaw::PaddingNotZero);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  // Covers the frame from its sync code, the header's CRC-8 included.
  const std::uint16_t crc = crc16_of(out, start);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
}

// The top bit of the type byte marks the last metadata block, and the length is 24 bits, high byte
// first, not counting this 4-byte header.
void put_block(Bytes& out, std::uint8_t type, const Bytes& body, bool last) {
  out.push_back(static_cast<std::uint8_t>(type | (last ? 0x80 : 0)));
  for (int i = 2; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}

// Builds the stream in order: the marker, the metadata blocks with STREAMINFO among them, and the
// frames.
Bytes write_flac(const Stream& s, const std::vector<Frame>& frames) {
  std::uint64_t total = 0;
  for (const Frame& f : frames) total += f.channels[0].size();
  // A given total replaces the frames' sum even when it is wrong. Zero is written as it is, and
  // there it means that the length is unknown.
  if (s.total >= 0) total = static_cast<std::uint64_t>(s.total);
  BitWriter info;
  // The fields add up to 272 bits, the 34 bytes of a STREAMINFO body, so no padding is needed.
  info.put(s.min_block, 16);
  info.put(s.max_block, 16);
  info.put(s.min_frame, 24);
  info.put(s.max_frame, 24);
  info.put(s.rate, 20);
  info.put(s.channels - 1, 3);
  info.put(s.bits - 1, 5);
  info.put(total, 36);
  info.put(0, 64);  // no MD5
  info.put(0, 64);
  Bytes out = {'f', 'L', 'a', 'C'};
  // STREAMINFO goes between `before` and `metadata`; an entry in `before` therefore takes it out
  // of the first place the format gives it.
  std::vector<std::pair<std::uint8_t, Bytes>> blocks = s.before;
  blocks.emplace_back(0, info.bytes());
  blocks.insert(blocks.end(), s.metadata.begin(), s.metadata.end());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    put_block(out, blocks[i].first, blocks[i].second, i + 1 == blocks.size());
  // Counts samples per channel, which is what a variable stream's frame numbers need.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    put_frame(out, s, frames[i], i, at);
    at += frames[i].channels[0].size();
  }
  return out;
}

// A slow sine over most of the depth's range with a little noise, the same every run.
Samples signal(std::size_t n, unsigned bits, unsigned seed = 1, double level = 0.9) {
  // The seed changes the noise and, below, the sine's frequency, so two seeds give channels that
  // differ.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-3, 3);
  const double peak = std::ldexp(level, static_cast<int>(bits) - 1);
  Samples out;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = peak * std::sin(0.01 * (1 + seed / 10.0) * static_cast<double>(i)) + noise(rng);
    const double top = std::ldexp(1.0, static_cast<int>(bits) - 1);
    // The clamp is needed at small depths: with 4 bits the peak is 7.2 and the noise can add 3,
    // while the largest sample is 7.
    out.push_back(static_cast<std::int32_t>(std::clamp(std::round(v), -top, top - 1)));
  }
  return out;
}

Samples filled(std::size_t n, std::int32_t v) { return Samples(n, v); }

// Also makes samples with wasted bits: a 12-bit signal times 16 fills a 16-bit one and leaves its
// low four bits zero.
Samples scaled(Samples x, int by) {
  for (auto& v : x) v *= by;
  return x;
}

Frame mono(Samples x, Coding c = fixed(2)) { return Frame{{std::move(x)}, {std::move(c)}}; }
Frame pair(Samples l, Samples r, unsigned assignment, Coding c = fixed(2)) {
  return Frame{{std::move(l), std::move(r)}, {std::move(c)}, assignment};
}
Frame trio(const Samples& a, const Samples& b, Coding c) { return Frame{{a, b, a}, {std::move(c)}}; }

// Lengths inside a Vorbis comment are little-endian, unlike the other numbers written here.
Bytes le32(std::uint32_t v) {
  Bytes b;
  test_support::put_le(b, v, 4);
  return b;
}

// A VORBIS_COMMENT body holding `tags`.
Bytes comments(const std::vector<std::string>& tags) {
  // With a 4-byte vendor name the tags begin at byte 12, after two 4-byte counts and the name.
  // comment_cut_short keeps 14 bytes and so ends inside the first tag's length.
  const std::string vendor = "test";
  Bytes b = le32(static_cast<std::uint32_t>(vendor.size()));
  b.insert(b.end(), vendor.begin(), vendor.end());
  const Bytes count = le32(static_cast<std::uint32_t>(tags.size()));
  b.insert(b.end(), count.begin(), count.end());
  for (const std::string& t : tags) {
    const Bytes len = le32(static_cast<std::uint32_t>(t.size()));
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

// ---- The cases.

struct FlacCase {
  std::string label;
  Bytes bytes;
  // False means that the reader must decline by returning no result at all; an error from it would
  // fail the case.
  bool plain;  // the native reader answers
  AudioLimits limits = {};
};

// Interleaved floats that are exact on a 16-bit grid, `step` apart.
std::vector<float> on_grid(std::uint32_t rate, std::uint16_t channels, double secs, int step) {
  std::vector<float> pcm = sine(rate, channels, secs);
  // Rounds to a whole multiple of step out of 32767: 0.5 with step 4 is 4095.875, rounds to 4096,
  // and becomes 16384 / 32767. Multiples of a power of two leave low bits at zero for the encoder
  // to drop.
  for (float& v : pcm) v = static_cast<float>(std::lround(v * 32767.0 / step) * step / 32767.0);
  return pcm;
}

std::vector<float> noise(std::size_t n, unsigned seed, float level = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-level, level);
  std::vector<float> out(n);
  for (float& v : out) v = d(rng);
  return out;
}

// Two channels from one mono signal: `right` maps each left sample.
std::vector<float> stereo_of(const std::vector<float>& left, auto right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right(left[i], i));
  }
  return out;
}

EncodeOptions level(int n) {
  EncodeOptions o;
  o.compression_level = n;
  return o;
}
// Takes the options by value and returns them with one more, so calls nest and the innermost adds
// its key first.
EncodeOptions option(const char* key, const char* value, EncodeOptions o = {}) {
  o.options.emplace_back(key, value);
  return o;
}
EncodeOptions frames_of(int n) {
  EncodeOptions o;
  o.frame_size = n;
  return o;
}
// 24-bit samples carried in FFmpeg's 32-bit format; bits_per_raw_sample says how many of the bits
// count.
EncodeOptions s24() {
  EncodeOptions o;
  o.sample_fmt = "s32";
  o.bits_per_raw_sample = 24;
  return o;
}

Bytes flac(const std::vector<float>& pcm, int rate, int channels, const EncodeOptions& o = {}) {
  return encode("flac", "flac", pcm, rate, channels, o);
}

std::vector<FlacCase> encoded_cases() {
  const auto tone = sine(16000, 1, 0.4);
  const auto tone2 = sine(44100, 2, 0.3);
  std::vector<float> correlated = tone2;
  // Adds up to about 0.009 in a pattern of 13 steps. Two interleaved neighbours, one from each
  // channel, get different amounts, so the channels stay close to each other without the
  // difference being constant.
  for (std::size_t i = 0; i < correlated.size(); ++i)
    correlated[i] += 0.01f * static_cast<float>((i * 7919) % 13) / 13;
  std::vector<FlacCase> out = {
      {"mono_16k", flac(tone, 16000, 1), true},
      {"stereo_same_channels", flac(tone2, 44100, 2), true},
      {"stereo_inverted", flac(stereo_of(sine(44100, 1, 0.3), [](float v, auto) { return -v; }), 44100, 2), true},
      {"stereo_independent_noise", flac(noise(2 * 11025, 3, 0.3f), 44100, 2), true},
      {"stereo_correlated", flac(correlated, 44100, 2), true},
      {"six_channels", flac(noise(6 * 4000, 4, 0.2f), 48000, 6), true},
      {"s24_stereo", flac(correlated, 44100, 2, s24()), true},
      {"s24_mono_noise", flac(noise(9000, 5), 96000, 1, s24()), true},
      {"silence", flac(std::vector<float>(2 * 8000, 0.0f), 16000, 2), true},
      {"full_scale_noise", flac(noise(2 * 6000, 6), 16000, 2), true},
      {"no_samples", flac({}, 16000, 1), true},
      {"one_sample", flac({0.25f}, 16000, 1), true},
      {"one_stereo_frame", flac({0.25f, -0.5f}, 44100, 2), true},
      {"wasted_bits", flac(on_grid(16000, 2, 0.3, 4), 16000, 2), true},
      {"wasted_bits_s24", flac(on_grid(16000, 1, 0.3, 16), 16000, 1, s24()), true},
  };
  // 7999, 12000, 50000 and 100000 have no code of their own in a frame header; the others do.
  for (int rate : {8000, 7999, 12000, 22050, 44100, 50000, 88200, 96000, 100000, 176400, 192000})
    out.push_back({"rate_" + std::to_string(rate), flac(sine(rate, 1, 0.05), rate, 1), true});
  // 16, 17 and 65535 must be spelled out in the frame header, while the others have a code.
  for (int n : {16, 17, 192, 576, 4608, 8192, 65535})
    out.push_back({"block_" + std::to_string(n), flac(correlated, 44100, 2, frames_of(n)), true});
  for (int n = 0; n <= 12; ++n) {
    EncodeOptions wide = s24();
    wide.compression_level = n;
    out.push_back({"level_" + std::to_string(n), flac(correlated, 44100, 2, level(n)), true});
    out.push_back({"level_" + std::to_string(n) + "_s24", flac(correlated, 44100, 2, wide), true});
  }
  for (const char* mode : {"indep", "left_side", "right_side", "mid_side"})
    out.push_back({std::string("ch_mode_") + mode, flac(correlated, 44100, 2, option("ch_mode", mode)), true});
  const EncodeOptions order_32 =
      option("min_prediction_order", "32", option("max_prediction_order", "32", option("lpc_type", "cholesky")));
  const EncodeOptions fixed_only = option("max_prediction_order", "4", option("lpc_type", "fixed"));
  const EncodeOptions partitions_8 = option("min_partition_order", "8", option("max_partition_order", "8"));
  out.push_back({"lpc_order_32", flac(correlated, 44100, 2, order_32), true});
  out.push_back({"partition_order_8", flac(tone2, 44100, 2, partitions_8), true});
  out.push_back({"exact_rice", flac(correlated, 44100, 2, option("exact_rice_parameters", "1", level(8))), true});
  out.push_back({"fixed_only", flac(correlated, 44100, 2, fixed_only), true});
  out.push_back({"lpc_precision_low", flac(correlated, 44100, 2, option("lpc_coeff_precision", "4")), true});
  return out;
}

// Flips the masked bits of one byte; at() throws if the position is past the end, so a wrong
// offset can't go unnoticed.
Bytes flipped(Bytes b, std::size_t at, std::uint8_t mask = 0x10) {
  b.at(at) ^= mask;
  return b;
}
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where the first frame starts: after the metadata blocks.
std::size_t first_frame(const Bytes& b) {
  // Starts after the 4-byte marker and steps over each block by its 4-byte header and 24-bit
  // length, until one has the last-block bit set. With STREAMINFO alone it lands on byte 42.
  std::size_t at = 4;
  for (bool last = false; !last;) {
    last = (b.at(at) & 0x80) != 0;
    at += 4 + (std::size_t{b[at + 1]} << 16 | std::size_t{b[at + 2]} << 8 | b[at + 3]);
  }
  return at;
}

std::vector<FlacCase> damaged_cases() {
  const Bytes good = flac(sine(16000, 2, 0.5), 16000, 2);
  const std::size_t frames = first_frame(good);
  const Bytes id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  Bytes no_info = {'f', 'L', 'a', 'C'};
  // 4 bytes of marker, then 38 of STREAMINFO: its 4-byte header and 34-byte body.
  no_info.insert(no_info.end(), good.begin() + 4 + 38, good.end());  // STREAMINFO left out
  // The native reader is to decline every one of these, whatever FFmpeg makes of them. The flips
  // are placed from the first frame's start: mask 0x04 in the second byte hits the last bit of the
  // sync code, and 0x01 in the third the low bit of the rate code. The last byte of the stream
  // belongs to the final frame's CRC-16.
  return {
      {"flipped_residual_bit", flipped(good, frames + (good.size() - frames) / 2), false},
      {"flipped_header_byte", flipped(good, frames + 2, 0x01), false},
      {"flipped_header_crc", flipped(good, frames + 5, 0x80), false},
      {"flipped_footer_crc", flipped(good, good.size() - 1, 0x01), false},
      {"flipped_sync", flipped(good, frames + 1, 0x04), false},
      {"cut_mid_frame", cut(good, good.size() - 100), false},
      {"cut_in_the_crc", cut(good, good.size() - 1), false},
      {"cut_in_the_metadata", cut(good, 20), false},
      {"trailing_junk", joined(good, {1, 2, 3, 4, 5, 6, 7, 8}), false},
      {"trailing_tag", joined(good, joined({'T', 'A', 'G'}, Bytes(125, ' '))), false},
      {"id3_first", joined(id3, good), false},
      {"no_stream_info", no_info, false},
      {"not_flac", cut(joined({'f', 'L', 'a', 'X'}, Bytes(good.begin() + 4, good.end())), good.size()), false},
  };
}

std::vector<FlacCase> written_cases() {
  const Samples x = signal(1000, 16);
  const Samples y = signal(1000, 16, 2);
  const Stream s16;
  const Stream stereo{.channels = 2};
  auto depth = [](unsigned bits, unsigned channels = 1) { return Stream{.channels = channels, .bits = bits}; };
  // Block type 4 is the Vorbis comment. A channel mask in it should have one bit set per channel:
  // 0x4 suits a mono stream, while 0x7 names three channels where the stream has two.
  auto tagged = [](std::vector<std::string> tags, unsigned channels = 1) {
    return Stream{.channels = channels, .metadata = {{4, comments(tags)}}};
  };
  auto with_block = [](std::uint8_t type, Bytes body) { return Stream{.metadata = {{type, std::move(body)}}}; };
  auto lpc8 = [] { return lpc({3000, -2500, 1500, -900, 400, -150, 60, -20}, 11); };
  // Swings between the extremes make residuals far wider than the samples. Order 4 predicts
  // -491513 for the fifth sample, which is 0, so its residual is 491513.
  const Samples edge = {32767, -32768, 32767, -32768, 0, 32767, 32767, -32768, -32768, 1, 2, 3, 4, 5, 6, 7};
  // The first two samples fit in 16 bits and go out as warm-up; the fourth and fifth don't fit.
  // The overflow therefore shows only once the prediction is added back.
  const Samples over_the_top = {31000, 32000, 32767, 32768, 32769};
  // Climbs to the depth's largest value at sample 16 and passes it from 17 on. At 16 bits and step
  // 10 it starts at 32607 and reaches 32777 at sample 17. Even 13 warm-up samples are all in
  // range, so the fault lies in rebuilt samples.
  auto ramp_over_top = [](unsigned bits, int step) {
    Samples r;
    for (int i = 0; i < 24; ++i) r.push_back((1 << (bits - 1)) - 1 - 16 * step + step * i);
    return r;
  };
  // Full scale, the sign turning every sample: with alternating coefficients every term of the
  // sum adds up, past 32 bits.
  Samples alternating;
  // Eight products of about 16000 * 32000 add up to roughly 4.1 billion, where a signed 32-bit sum
  // ends at 2147483647.
  for (int i = 0; i < 1000; ++i) alternating.push_back(i % 2 ? -32000 + i : 32000 - i);
  // Left and right are multiples of 16, so four bits can be wasted when they are coded as they
  // are. Half of their sum is sure to be a multiple of 8 and no more, which is why the mid/side
  // frame wastes three.
  const Samples grid_l = scaled(signal(500, 12), 16);
  const Samples grid_r = scaled(signal(500, 12, 2), 16);
  const Samples s8 = signal(300, 8);
  const Samples s8b = signal(300, 8, 2);
  std::vector<FlacCase> out;
  // Each way a header spells the rate, the depth and the block size, in two frames.
  struct Spelling {
    std::uint32_t rate;
    unsigned bits, rate_code, bits_code;
    std::uint32_t block;
    int block_code;
  };
  // rate_code 0 and bits_code 0 refer to STREAMINFO, and block_code -1 lets put_frame choose. 192
  // appears with codes 1, 6 and 7, the same size said three ways.
  const Spelling spellings[] = {
      {88200, 16, 1, 0, 256, -1}, {176400, 16, 2, 0, 256, -1}, {192000, 16, 3, 0, 256, -1},
      {8000, 16, 4, 0, 256, -1},  {16000, 16, 5, 0, 256, -1},  {22050, 16, 6, 0, 256, -1},
      {24000, 16, 7, 0, 256, -1}, {32000, 16, 8, 0, 256, -1},  {44100, 16, 9, 0, 256, -1},
      {48000, 16, 10, 0, 256, -1}, {96000, 16, 11, 0, 256, -1}, {32000, 16, 12, 0, 256, -1},
      {44100, 16, 13, 0, 256, -1}, {44100, 16, 14, 0, 256, -1}, {16000, 8, 0, 1, 256, -1},
      {16000, 12, 0, 2, 256, -1}, {16000, 16, 0, 4, 256, -1},  {16000, 20, 0, 5, 256, -1},
      {16000, 24, 0, 6, 256, -1}, {16000, 16, 0, 0, 192, 1},   {16000, 16, 0, 0, 576, 2},
      {16000, 16, 0, 0, 4608, 5}, {16000, 16, 0, 0, 192, 6},   {16000, 16, 0, 0, 192, 7},
      {16000, 16, 0, 0, 4096, 12}, {16000, 16, 0, 0, 100, 7},
  };
  // Both frames use the same codes, since a stream that changes its spelling between frames is one
  // the reader should decline. max_block is raised to 4608 for the largest row.
  for (const Spelling& sp : spellings) {
    auto frame = [&](unsigned seed) {
      return mono(signal(sp.block, sp.bits, seed)).spelled(sp.rate_code, sp.bits_code, sp.block_code);
    };
    out.push_back({"spelled_rate_" + std::to_string(sp.rate_code) + "_depth_" + std::to_string(sp.bits_code) +
                       "_block_" + std::to_string(sp.block) + "_" + std::to_string(sp.block_code),
                   write_flac({.rate = sp.rate, .bits = sp.bits, .max_block = 4608}, {frame(1), frame(2)}), true});
  }
  // The first group must be decoded natively, the second declined. In the second some faults
  // appear only after the channels are put together: left 0 with side -32768 gives a right sample
  // of 32768, and mid 32767 with side 1 gives a left one of 32768, though each coded value fits
  // its own depth. In multi_byte_sample_numbers the frames start at 0, 65535 and 131070, numbers
  // of one, three and four bytes.
  out.insert(out.end(), {
      // Depths, channel layouts and codings the encoder does not write.
      {"depth_4", write_flac(depth(4), {mono(signal(300, 4), verbatim()), mono(signal(300, 4, 3))}), true},
      {"depth_8", write_flac(depth(8), {mono(signal(500, 8)), mono(signal(500, 8, 2), lpc8())}), true},
      {"depth_12", write_flac(depth(12), {mono(signal(700, 12), fixed(3))}), true},
      {"depth_20", write_flac(depth(20), {mono(signal(700, 20), fixed(4)), mono(signal(100, 20), verbatim())}), true},
      {"depth_24_lpc_32", write_flac(depth(24), {mono(signal(900, 24), lpc(std::vector<int>(32, 100), 13))}), true},
      {"depth_8_stereo_each_assignment",
       write_flac(depth(8, 2), {pair(s8, s8b, 1), pair(s8, s8b, 8), pair(s8, s8b, 9), pair(s8, s8b, 10)}), true},
      {"depth_24_mid_side_extremes",
       write_flac(depth(24, 2), {pair(filled(64, 8388607), filled(64, -8388608), 10, verbatim()),
                                 pair(filled(64, -8388608), filled(64, 8388607), 8, constant()),
                                 pair(signal(64, 24), scaled(signal(64, 24), -1), 9, fixed(1))}),
       true},
      {"samples_at_the_edges", write_flac(s16, {mono(edge, fixed(4)), mono(edge, lpc8()), mono(edge, verbatim())}),
       true},
      {"eight_channels", write_flac(depth(16, 8), {Frame{std::vector<Samples>(8, x), {fixed(1)}}}), true},
      {"constant_negative", write_flac(depth(24), {mono(filled(4096, -8388608), constant())}), true},
      {"fixed_orders",
       write_flac(s16, {mono(x, fixed(0)), mono(x, fixed(1)), mono(x, fixed(2)), mono(x, fixed(3)), mono(x, fixed(4))}),
       true},
      // Three channels are rebuilt one at a time.
      {"one_channel_at_a_time",
       write_flac(depth(16, 3), {trio(x, y, fixed(0)), trio(x, y, fixed(1)), trio(x, y, fixed(2)), trio(x, y, fixed(3)),
                                 trio(x, y, fixed(4)), trio(x, y, lpc8()), trio(x, y, lpc({1800}, 11))}),
       true},
      {"lpc_orders", write_flac(s16, {mono(x, lpc({1800}, 11)), mono(x, lpc({3000, -950}, 11)), mono(x, lpc8()),
                                      mono(x, lpc(std::vector<int>(12, 30), 9, 8)), mono(x, lpc({16383, -16384}, 14)),
                                      mono(x, lpc(std::vector<int>(16, 40), 10))}),
       true},
      {"lpc_sum_past_32_bits",
       write_flac(s16, {mono(alternating, lpc({16000, -16000, 16000, -16000, 16000, -16000, 16000, -16000}, 14))}),
       true},
      // A 32-bit sum, and one that needs more, on a 24-bit side channel.
      {"lpc_narrow_and_wide",
       write_flac(depth(24, 2), {pair(signal(600, 24), signal(600, 24, 5), 8, lpc({2, -1}, 0, 3)),
                                 pair(signal(600, 24), signal(600, 24, 5), 8, lpc({16000, -8000}, 13))}),
       true},
      {"escaped_partitions",
       write_flac(s16, {mono(x, fixed(2).escaped(9)), mono(filled(1000, 77), fixed(1).escaped(0)),
                        mono(x, fixed(0).rice(1).escaped(31)), mono(x, fixed(2).escaped(12).parts(3))}),
       true},
      {"rice_five_bit_parameters",
       write_flac(depth(24), {mono(signal(800, 24), fixed(1).rice(1)), mono(signal(800, 24), fixed(1).rice(1, 25))}),
       true},
      // Residuals far from the parameter: unary runs of thousands of bits.
      {"long_unary_runs",
       write_flac(s16, {mono(signal(64, 16, 7), fixed(0).rice(0, 0)),
                        mono(signal(400, 16, 7, 0.1), fixed(0).rice(0, 1).parts(4))}),
       true},
      {"partitions",
       write_flac(s16, {mono(signal(4096, 16), fixed(2).parts(8)), mono(signal(4096, 16), lpc8().parts(4))}),
       true},
      {"wasted_bits",
       write_flac(stereo, {pair(grid_l, grid_r, 1, fixed(2).wasting(4)), pair(grid_l, grid_r, 10, lpc8().wasting(3)),
                           pair(filled(100, 1 << 14), filled(100, 1 << 14), 8, constant().wasting(14))}),
       true},
      {"variable_blocks", write_flac({.variable = true}, {mono(signal(100, 16)), mono(signal(4000, 16, 2)),
                                                         mono(signal(16, 16, 3)), mono(signal(1000, 16, 4)),
                                                         mono(signal(5, 16))}),
       true},
      {"multi_byte_sample_numbers",
       write_flac({.max_block = 65535, .variable = true},
                  {mono(filled(65535, 5), constant()), mono(filled(65535, 6), constant()),
                   mono(filled(65535, 7), constant())}),
       true},
      {"last_block_short",
       write_flac(s16, {mono(filled(4096, 1), constant()), mono(filled(4096, 2), constant()),
                        mono(signal(3, 16), verbatim())}),
       true},
      {"total_unknown", write_flac({.total = 0}, {mono(x), mono(y)}), true},
      {"only_stream_info", write_flac(s16, {}), true},
      {"metadata_to_step_over",
       write_flac({.metadata = {{1, Bytes(100)},
                                {2, {'t', 'e', 's', 't', 1, 2}},
                                {3, Bytes(36)},
                                {4, comments({"TITLE=a", "artist=b=", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x4"})},
                                {1, {}}}},
                  {mono(x)}),
       true},

      // Left to FFmpeg: what the frames say disagrees with STREAMINFO or with itself.
      {"sample_outside_depth", write_flac(s16, {mono({32000, 32500, 33000, 33500}, fixed(1))}), false},
      {"lpc_outside_depth", write_flac(s16, {mono(over_the_top, lpc({2, -1}, 0, 3))}), false},
      // The same where channels are rebuilt one at a time: three of them, an order past 12, a
      // sum past 32 bits.
      {"fixed_outside_depth_three_channels",
       write_flac(depth(16, 3), {Frame{{signal(24, 16), signal(24, 16, 2), ramp_over_top(16, 10)}, {fixed(1)}}}),
       false},
      {"lpc_13_outside_depth",
       write_flac(s16, {mono(ramp_over_top(16, 10), lpc({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0))}), false},
      {"lpc_wide_outside_depth", write_flac(depth(24), {mono(ramp_over_top(24, 100), lpc({16000, -8000}, 13))}), false},
      {"rebuilt_channel_outside_depth", write_flac(stereo, {pair(filled(20, 0), filled(20, 32768), 8, verbatim())}),
       false},
      {"mid_side_outside_depth", write_flac(stereo, {pair(filled(20, 32768), filled(20, 32767), 10, verbatim())}),
       false},
      {"rate_differs", write_flac(s16, {mono(x), mono(y).spelled(4)}), false},
      {"depth_differs", write_flac(s16, {mono(x).spelled(0, 6)}), false},
      // The same rate or depth said two ways in two frames.
      {"rate_spelled_two_ways", write_flac({.rate = 44100}, {mono(x).spelled(9), mono(y).spelled(13)}), false},
      {"depth_spelled_two_ways", write_flac(s16, {mono(x), mono(y).spelled(0, 4)}), false},
      {"channels_differ", write_flac(s16, {mono(x), pair(x, y, 1)}), false},
      {"frame_number_skips", write_flac(s16, {mono(x), mono(y).numbered(2)}), false},
      {"sample_number_wrong", write_flac({.variable = true}, {mono(x), mono(y).numbered(999)}), false},
      {"overlong_number", write_flac(s16, {mono(x).flawed(Flaw::OverlongNumber)}), false},
      {"block_past_stream_info", write_flac({.max_block = 512}, {mono(x)}), false},
      {"frame_under_stream_infos_size", write_flac({.min_frame = 4000}, {mono(x)}), false},
      {"frame_over_stream_infos_size", write_flac({.min_frame = 10, .max_frame = 100}, {mono(x)}), false},
      {"short_block_mid_stream", write_flac(s16, {mono(x), mono(signal(300, 16)), mono(x)}), false},
      {"total_disagrees", write_flac({.total = 1999}, {mono(x), mono(y)}), false},
      {"total_more_than_there", write_flac({.total = 1 << 20}, {mono(x)}), false},
      {"header_crc_wrong", write_flac(s16, {mono(x), mono(y).flawed(Flaw::HeaderCrc)}), false},
      {"header_reserved_bit", write_flac(s16, {mono(x).flawed(Flaw::HeaderReservedBit)}), false},
      {"padding_not_zero", write_flac(depth(12), {mono(signal(1, 12), verbatim()).flawed(Flaw::PaddingNotZero)}),
       false},
      {"subframe_pad_bit", write_flac(s16, {mono(x, fixed(1).padded())}), false},
      {"fixed_order_5", write_flac(s16, {mono(x, fixed(5))}), false},
      {"lpc_negative_shift", write_flac(s16, {mono(x, lpc({1, 0}, -1))}), false},
      {"lpc_precision_reserved", write_flac(s16, {mono(x, lpc({2, -1}, 0, 16))}), false},
      {"residual_method_reserved", write_flac(s16, {mono(x, fixed(2).rice(2))}), false},
      {"first_partition_empty", write_flac(s16, {mono(signal(16, 16), fixed(2).parts(3))}), false},
      {"residual_past_31_bits", write_flac(depth(24), {mono({0, 1 << 30, 0, 0}, fixed(0).rice(1, 30))}), false},
      {"wasted_all_bits", write_flac(s16, {mono(filled(50, 0), constant().wasting(16))}), false},
      {"depth_32", write_flac(depth(32), {mono(scaled(signal(100, 16), 65536), verbatim())}), false},
      {"depth_28", write_flac(depth(28), {mono(scaled(signal(100, 16), 4096), fixed(1))}), false},
      {"depth_3", write_flac(depth(3), {mono(signal(100, 3), verbatim())}), false},
      {"min_block_under_16", write_flac({.min_block = 8}, {mono(x)}), false},
      {"rate_zero", write_flac({.rate = 0}, {mono(x).spelled(5)}), false},
      {"stream_info_not_first", write_flac({.before = {{1, Bytes(8)}}}, {mono(x)}), false},
      {"stream_info_twice", write_flac(with_block(0, Bytes(34)), {mono(x)}), false},
      {"picture", write_flac(with_block(6, Bytes(32)), {mono(x)}), false},
      {"cue_sheet", write_flac(with_block(5, Bytes(396)), {mono(x)}), false},
      {"reserved_block", write_flac(with_block(9, Bytes(4)), {mono(x)}), false},
      {"odd_seek_table", write_flac(with_block(3, Bytes(20)), {mono(x)}), false},
      {"channel_mask_miscounts", write_flac(tagged({"WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x7"}, 2), {pair(x, y, 1)}),
       false},
      {"channel_mask_decimal", write_flac(tagged({"waveformatextensible_channel_mask=3"}, 2), {pair(x, y, 1)}), false},
      {"tag_without_value", write_flac(tagged({"TITLE"}), {mono(x)}), false},
      {"comment_cut_short", write_flac({.metadata = {{4, cut(comments({"TITLE=a"}), 14)}}}, {mono(x)}), false},
  });
  return out;
}

// Sends one stream down three routes and takes FFmpeg's outcome as the truth. A failed ASSERT
// returns from this function alone, so the caller's loop goes on to the next case.
void hold_against_ffmpeg(const FlacCase& c) {
  SCOPED_TRACE(c.label);
  const auto direct = detail::decode_plain_flac(c.bytes, c.limits);
  const auto viaffmpeg = detail::decode_with_ffmpeg(c.bytes, std::string("flac"), c.limits);
  const auto chosen = decode_to_pcm(AudioInput::bytes(c.bytes, AudioFormat::of(AudioFormat::Kind::Flac)), c.limits);
  // Checks which route answers, not just the sound: a reader that declined everything would still
  // agree with FFmpeg through decode_to_pcm.
  ASSERT_EQ(direct.has_value(), c.plain) << "FFmpeg: " << describe_result(viaffmpeg);
  // Every path decode_to_pcm can take ends as FFmpeg does.
  ASSERT_EQ(describe_result(chosen), describe_result(viaffmpeg));
  if (chosen) {
    EXPECT_EQ(sample_difference(*chosen, *viaffmpeg), "");
  }
  // Cases meant for FFmpeg are done here, there being no native result to compare.
  if (!direct) return;
  // The outer value says that the reader answered, the inner one that it decoded; an answer has to
  // be samples. The two dereferences below open the same two layers.
  ASSERT_TRUE(*direct) << describe_result(*direct);
  EXPECT_EQ(sample_difference(**direct, *viaffmpeg), "");
}

TEST(PlainFlacTest, EncodedStreamsDecodeAsFfmpegDecodesThem) {
  for (const FlacCase& c : encoded_cases()) hold_against_ffmpeg(c);
}

// Holds both kinds of written stream: those the native reader decodes and those it has to leave to
// FFmpeg.
TEST(PlainFlacTest, WrittenStreamsDecodeAsFfmpegOrGoToIt) {
  for (const FlacCase& c : written_cases()) hold_against_ffmpeg(c);
}

TEST(PlainFlacTest, DamageGoesToFfmpeg) {
  for (const FlacCase& c : damaged_cases()) hold_against_ffmpeg(c);
}

// The cap counts samples over all channels: 0.5 s at 16000 Hz in stereo is 16000, so that cap lets
// the stream through and 15999 doesn't.
TEST(PlainFlacTest, SampleCapErrorIsFfmpegs) {
  const Bytes stereo = flac(sine(16000, 2, 0.5), 16000, 2);
  // STREAMINFO gives no length here, so it can't show that the cap is passed; the frames' 2000
  // samples have to be counted.
  const Bytes unknown_total = write_flac({.total = 0}, {mono(signal(1000, 16)), mono(signal(1000, 16, 2))});
  auto capped = [](std::uint64_t n) {
    AudioLimits l;
    l.max_decoded_samples = n;
    return l;
  };
  const FlacCase cases[] = {
      {"over_the_cap", stereo, false, capped(15999)},
      {"at_the_cap", stereo, true, capped(16000)},
      {"cap_inside_the_first_frame", stereo, false, capped(10)},
      {"over_the_cap_total_unknown", unknown_total, false, capped(1999)},
      {"at_the_cap_total_unknown", unknown_total, true, capped(2000)},
  };
  for (const FlacCase& c : cases) hold_against_ffmpeg(c);
  // The loop shows just that the routes agree with each other, so the wording itself is pinned
  // here.
  const auto r = decode_to_pcm(AudioInput::bytes(stereo, AudioFormat::of(AudioFormat::Kind::Flac)), capped(15999));
  EXPECT_EQ(describe_result(r), "audio decode failed: decoded audio exceeds 15999 samples");
}

}  // namespace
}  // namespace nuvro::speech
