// Native FLAC without FFmpeg. It answers only for a clean stream it understands whole: "fLaC" at
// byte 0, STREAMINFO first, then only metadata the FFmpeg reader does nothing special with, and
// frames back to back to the last byte, each with the stream's rate, channels and depth (at most
// 24 bits), both CRCs right, numbered in order, and every sample inside its depth. Anything else,
// damage included, goes to FFmpeg, so this path never answers differently.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/speech/detail/decode_paths.hpp"
#include "engine/speech/detail/huge_pages.hpp"

namespace nuvro::speech::detail {

namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

struct CrcTables {
  std::array<uint8_t, 256> crc8{};
  // crc16[k][b]: the register after byte b and then k zero bytes, so sixteen bytes fold in one
  // step. 16-bit entries keep the tables in 8 KiB of the first-level cache.
  std::array<std::array<uint16_t, 256>, 16> crc16{};
};

constexpr CrcTables make_crc_tables() {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c8 = i;
    unsigned c16 = i << 8;
    for (int b = 0; b < 8; ++b) {
      c8 = ((c8 << 1) ^ ((c8 & 0x80) ? 0x07 : 0)) & 0xFF;
      c16 = ((c16 << 1) ^ ((c16 & 0x8000) ? 0x8005 : 0)) & 0xFFFF;
    }
    t.crc8[i] = static_cast<uint8_t>(c8);
    t.crc16[0][i] = static_cast<uint16_t>(c16);
  }
  for (size_t k = 1; k < 16; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned prev = t.crc16[k - 1][i];
      t.crc16[k][i] = static_cast<uint16_t>(((prev << 8) & 0xFFFF) ^ t.crc16[0][prev >> 8]);
    }
  return t;
}

constexpr CrcTables kCrc = make_crc_tables();

uint8_t crc8(const uint8_t* p, size_t n) {
  unsigned c = 0;
  for (size_t i = 0; i < n; ++i) c = kCrc.crc8[c ^ p[i]];
  return static_cast<uint8_t>(c);
}

uint16_t crc16(const uint8_t* p, size_t n) {
  const auto& t = kCrc.crc16;
  unsigned c = 0;
  for (; n >= 16; p += 16, n -= 16) {
    // The bytes that do not meet the register are folded first, apart from it.
    const unsigned rest = unsigned{t[13][p[2]]} ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^
                          t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^
                          t[1][p[14]] ^ t[0][p[15]];
    c = unsigned{t[15][(c >> 8) ^ p[0]]} ^ t[14][(c & 0xFF) ^ p[1]] ^ rest;
  }
  for (; n > 0; ++p, --n) c = ((c << 8) & 0xFFFF) ^ t[0][(c >> 8) ^ *p];
  return static_cast<uint16_t>(c);
}

uint32_t be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Big-endian bits from a byte range that may end anywhere: past the end it reads zeros, and the
// caller asks `overrun()` before it trusts what it read.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size, size_t at) : data_(data), size_(size), pos_(at) { refill(); }

  // At least 56 bits in the cache afterwards. The bits under the count are the next byte's, or
  // zero: both reads below and the next refill accept either.
  void refill() {
    if (size_ - std::min(pos_, size_) >= 8) [[likely]] {
      cache_ |= load_be64(data_ + pos_) >> count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    refill_tail();
  }

  // 1 to 32 bits.
  uint32_t take(unsigned n) {
    if (count_ < n) refill();
    const auto v = static_cast<uint32_t>(cache_ >> (64 - n));
    skip(n);
    return v;
  }
  int32_t take_signed(unsigned n) {
    if (count_ < n) refill();
    const auto v = static_cast<int32_t>(static_cast<int64_t>(cache_) >> (64 - n));
    skip(n);
    return v;
  }

  // The zeros before a one, the one consumed; false past `limit` zeros or past the end.
  bool unary(uint64_t limit, uint64_t& q) {
    q = 0;
    for (;;) {
      if (count_ < 56) refill();
      const unsigned z = static_cast<unsigned>(std::countl_zero(cache_));
      if (z < count_) {
        q += z;
        skip(z + 1);
        return q <= limit;
      }
      q += count_;
      skip(count_);
      if (q > limit || overrun()) return false;
    }
  }

  // `n` Rice codes of parameter `k` (at most 30), zigzag-decoded into `dst`. Codes of 2^31 or
  // more are refused: no stream within 24 bits needs them.
  __attribute__((always_inline)) bool rice(int32_t* __restrict dst, size_t n, unsigned k) {
    const uint8_t* const data = data_;
    const size_t whole_words = size_ < 8 ? 0 : size_ - 7;  // below it, eight bytes are there
    const uint64_t stop = uint64_t{1} << k;
    uint64_t cache = cache_;
    unsigned count = count_;
    size_t pos = pos_;
    uint64_t any = 0;
    for (size_t i = 0; i < n; ++i) {
      if (count < 32) {
        if (pos < whole_words) [[likely]] {
          cache |= load_be64(data + pos) >> count;
          pos += (63 - count) >> 3;
          count |= 56;
        } else {
          sync(cache, count, pos);
          refill_tail();
          cache = cache_;
          count = count_;
          pos = pos_;
        }
      }
      const auto q = static_cast<unsigned>(std::countl_zero(cache));
      const unsigned len = q + 1 + k;
      uint64_t u;
      if (len <= count) [[likely]] {
        // The stop bit and the k bits after it, less the stop bit.
        u = (uint64_t{q} << k) + ((cache << q) >> (63 - k)) - stop;
        cache <<= len;
        count -= len;
      } else {
        sync(cache, count, pos);
        if (!long_code(k, u)) return false;
        cache = cache_;
        count = count_;
        pos = pos_;
      }
      any |= u;
      const auto v = static_cast<uint32_t>(u);
      dst[i] = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
    }
    sync(cache, count, pos);
    return any >> 31 == 0;
  }

  // Bits read from the start of the data.
  uint64_t position() const { return uint64_t{pos_} * 8 - count_; }
  bool overrun() const { return position() > uint64_t{size_} * 8; }

 private:
  // The last bytes, one at a time, then zeros.
  __attribute__((noinline)) void refill_tail() {
    while (count_ < 56) {
      const uint64_t b = pos_ < size_ ? data_[pos_] : 0;
      cache_ |= b << (56 - count_);
      ++pos_;
      count_ += 8;
    }
  }

  // A code longer than the cache holds.
  __attribute__((noinline)) bool long_code(unsigned k, uint64_t& u) {
    uint64_t high;
    if (!unary(uint64_t{1} << 31, high)) return false;
    u = k == 0 ? high : (high << k) | take(k);
    return true;
  }

  static uint64_t load_be64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
  void sync(uint64_t cache, unsigned count, size_t pos) {
    cache_ = cache;
    count_ = count;
    pos_ = pos;
  }
  void skip(unsigned n) {  // n <= count_ <= 63
    cache_ <<= n;
    count_ -= n;
  }

  const uint8_t* data_;
  size_t size_;
  // The count sits between the cache and the position: stored side by side, the two would be
  // packed into one vector register, and the hot loop would shuffle them.
  uint64_t cache_ = 0;
  unsigned count_ = 0;
  size_t pos_;  // the next byte the cache takes
};

// The Rice loop is a chain of count-zeros and shifts: where the machine has a one-cycle count
// and shifts that need no count register, a copy built for them.
using RiceFn = bool (*)(BitReader&, int32_t*, size_t, unsigned);

bool rice_base(BitReader& bits, int32_t* dst, size_t n, unsigned k) { return bits.rice(dst, n, k); }
#if defined(__x86_64__)
__attribute__((target("lzcnt,bmi,bmi2"))) bool rice_lzcnt(BitReader& bits, int32_t* dst, size_t n, unsigned k) {
  return bits.rice(dst, n, k);
}
RiceFn pick_rice() {
  static const bool fast = __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi2");
  return fast ? &rice_lzcnt : &rice_base;
}
#else
RiceFn pick_rice() { return &rice_base; }
#endif

// Residuals to samples in place: x[0, order) holds the warm-up samples, x[order, n) residuals.
// Every sample is checked against `bits`; once one is outside, the block is refused, so what the
// arithmetic makes of it afterwards only has to be defined.
template <int Order>
bool restore_fixed(int32_t* __restrict x, size_t n, unsigned bits) {
  const int64_t half = int64_t{1} << (bits - 1);
  uint64_t outside = 0;
  int64_t a = Order > 0 ? x[Order - 1] : 0;
  int64_t b = Order > 1 ? x[Order - 2] : 0;
  int64_t c = Order > 2 ? x[Order - 3] : 0;
  int64_t d = Order > 3 ? x[Order - 4] : 0;
  for (size_t i = Order; i < n; ++i) {
    int64_t s = x[i];
    if constexpr (Order == 1) s += a;
    if constexpr (Order == 2) s += 2 * a - b;
    if constexpr (Order == 3) s += 3 * (a - b) + c;
    if constexpr (Order == 4) s += 4 * (a + c) - 6 * b - d;
    outside |= static_cast<uint64_t>(s + half) >> bits;
    const auto v = static_cast<int32_t>(s);
    x[i] = v;
    d = c;
    c = b;
    b = a;
    a = v;
  }
  return outside == 0;
}

// Narrow: the sum fits 32 bits for samples inside `bits` (checked by the caller from the
// coefficients), and wraps harmlessly once one is not. The latest sample, kept in a register, is
// added last: the older terms do not wait for it.
template <int Order, bool Narrow>
bool restore_lpc(int32_t* __restrict x, size_t n, const int32_t* __restrict coef, int shift, unsigned bits) {
  using Acc = std::conditional_t<Narrow, uint32_t, int64_t>;
  const int64_t half = int64_t{1} << (bits - 1);
  uint64_t outside = 0;
  Acc c[Order];
  for (int j = 0; j < Order; ++j) c[j] = static_cast<Acc>(coef[j]);
  Acc latest = static_cast<Acc>(x[Order - 1]);
  for (size_t i = Order; i < n; ++i) {
    const int32_t* h = x + i;  // h[-1 - j] goes with c[j]
    Acc sum = 0;
#pragma GCC unroll 32
    for (int j = Order - 1; j >= 1; --j) sum += c[j] * static_cast<Acc>(h[-1 - j]);
    sum += c[0] * latest;
    int64_t prediction;
    if constexpr (Narrow) prediction = static_cast<int32_t>(sum) >> shift;
    else prediction = sum >> shift;
    const int64_t s = x[i] + prediction;
    outside |= static_cast<uint64_t>(s + half) >> bits;
    x[i] = static_cast<int32_t>(s);
    latest = static_cast<Acc>(x[i]);
  }
  return outside == 0;
}

using LpcRestore = bool (*)(int32_t*, size_t, const int32_t*, int, unsigned);

template <bool Narrow, int... Orders>
constexpr std::array<LpcRestore, sizeof...(Orders)> lpc_table(std::integer_sequence<int, Orders...>) {
  return {&restore_lpc<Orders + 1, Narrow>...};
}
constexpr auto kLpcNarrow = lpc_table<true>(std::make_integer_sequence<int, 32>{});
constexpr auto kLpcWide = lpc_table<false>(std::make_integer_sequence<int, 32>{});

struct Predictor {
  unsigned order = 0;  // 0: CONSTANT or VERBATIM, whose samples are final
  bool fixed = false;  // FIXED, whose coefficients are kept here too
  bool narrow = true;  // the sum fits 32 bits
  int shift = 0;
  unsigned bits = 0;  // of each coded sample, after the wasted ones
  unsigned wasted = 0;
  int32_t coef[32] = {};
};

// Up to this order, the one or two channels of a frame are rebuilt side by side in vector lanes:
// a sample's products are vector multiplies, not `order` scalar ones on the one multiplier.
constexpr unsigned kLaneOrders = 12;

struct LaneParams {
  int32_t* x[2] = {};
  uint32_t coef[kLaneOrders][4] = {};  // [j][lane], zero past a lane's order
  int32_t shift[4] = {};
  uint32_t half[4] = {};
  uint32_t bits[4] = {};
};

using U32x4 = uint32_t __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

#if defined(__x86_64__)

// x[0, Order) of every lane is final. Sums wrap; a sample outside its depth wraps to one that is
// still outside (|prediction| < 2^31, |residual| <= 2^30), so the check below sees it.
template <unsigned Lanes, int Order>
__attribute__((target("avx2"))) bool restore_lanes(const LaneParams& p, uint32_t n) {
  U32x4 coef[Order];
  for (int j = 0; j < Order; ++j) std::memcpy(&coef[j], p.coef[j], sizeof coef[j]);
  I32x4 shift;
  U32x4 half, bits;
  std::memcpy(&shift, p.shift, sizeof shift);
  std::memcpy(&half, p.half, sizeof half);
  std::memcpy(&bits, p.bits, sizeof bits);
  int32_t* const a = p.x[0];
  int32_t* const b = p.x[Lanes - 1];
  auto lanes_at = [&](size_t i) {
    return U32x4{static_cast<uint32_t>(a[i]), Lanes == 2 ? static_cast<uint32_t>(b[i]) : 0u, 0u, 0u};
  };
  U32x4 h[Order];  // h[j]: the samples j + 1 back
  for (int j = 0; j < Order; ++j) h[j] = lanes_at(static_cast<size_t>(Order - 1 - j));
  U32x4 outside = {};
  for (size_t i = Order; i < n; ++i) {
    U32x4 sum = coef[Order - 1] * h[Order - 1];
#pragma GCC unroll 16
    for (int j = Order - 2; j >= 0; --j) sum += coef[j] * h[j];
    const U32x4 v = lanes_at(i) + std::bit_cast<U32x4>(std::bit_cast<I32x4>(sum) >> shift);
    outside |= (v + half) >> bits;
    a[i] = static_cast<int32_t>(v[0]);
    if constexpr (Lanes == 2) b[i] = static_cast<int32_t>(v[1]);
#pragma GCC unroll 16
    for (int j = Order - 1; j > 0; --j) h[j] = h[j - 1];
    h[0] = v;
  }
  return (outside[0] | outside[1]) == 0;
}

using LaneRestore = bool (*)(const LaneParams&, uint32_t);

template <unsigned Lanes, int... Orders>
constexpr std::array<LaneRestore, sizeof...(Orders)> lane_table(std::integer_sequence<int, Orders...>) {
  return {&restore_lanes<Lanes, Orders + 1>...};
}
constexpr std::array<std::array<LaneRestore, kLaneOrders>, 2> kLanes = {
    lane_table<1>(std::make_integer_sequence<int, kLaneOrders>{}),
    lane_table<2>(std::make_integer_sequence<int, kLaneOrders>{})};

bool lanes_available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#else
bool lanes_available() { return false; }
#endif

struct StreamInfo {
  uint32_t min_block = 0;
  uint32_t max_block = 0;
  uint32_t min_frame = 0;
  uint32_t max_frame = 0;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t total = 0;  // frames; 0 when not known
};

constexpr uint32_t kMaxBits = 24;

bool key_is(std::span<const uint8_t> key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto ch = static_cast<char>(key[i] >= 'a' && key[i] <= 'z' ? key[i] - 32 : key[i]);
    if (ch != name[i]) return false;
  }
  return true;
}

// A speaker mask ("0x3f") naming as many of the 18 positions as the stream has channels: the
// FFmpeg reader labels the channels with it and decodes them as they are.
bool plain_channel_mask(std::span<const uint8_t> value, unsigned channels) {
  if (value.size() < 3 || value.size() > 7 || value[0] != '0' || value[1] != 'x') return false;
  uint32_t mask = 0;
  for (const uint8_t ch : value.subspan(2)) {
    const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (digit < 0) return false;
    mask = mask << 4 | static_cast<uint32_t>(digit);
  }
  return mask < (1u << 18) && static_cast<unsigned>(std::popcount(mask)) == channels;
}

// Tags only, each "KEY=value", filling the block exactly, and no channel mask that would make
// the FFmpeg reader count the channels anew.
bool plain_comments(std::span<const uint8_t> b, unsigned channels) {
  size_t at = 0;
  auto field = [&](std::span<const uint8_t>& out) {
    if (b.size() - at < 4) return false;
    const uint32_t len = le32(b.data() + at);
    at += 4;
    if (b.size() - at < len) return false;
    out = b.subspan(at, len);
    at += len;
    return true;
  };
  std::span<const uint8_t> text;
  if (!field(text) || b.size() - at < 4) return false;
  uint32_t count = le32(b.data() + at);
  at += 4;
  for (; count > 0; --count) {
    if (!field(text)) return false;
    const auto eq = std::find(text.begin(), text.end(), '=');
    if (eq == text.begin() || eq == text.end()) return false;
    const auto key = static_cast<size_t>(eq - text.begin());
    const bool mask = key_is(text.first(key), "WAVEFORMATEXTENSIBLE_CHANNEL_MASK");
    if (mask && !plain_channel_mask(text.subspan(key + 1), channels)) return false;
  }
  return at == b.size();
}

class FlacReader {
 public:
  FlacReader(std::span<const uint8_t> bytes, const AudioLimits& limits)
      : p_(bytes.data()), size_(bytes.size()), limits_(limits) {}

  std::optional<PcmBuffer> run() {
    if (!metadata()) return std::nullopt;
    if (info_.total != 0 && info_.total * info_.channels > limits_.max_decoded_samples) return std::nullopt;
    out_.sample_rate = info_.rate;
    out_.channels = static_cast<uint16_t>(info_.channels);
    reserve_decoded(out_, size_, limits_);  // about one sample per input byte, as lossless coding gives
    scale_ = std::ldexp(1.0f, -static_cast<int>(info_.bits - 1));
    while (at_ < size_)
      if (!frame()) return std::nullopt;
    if (info_.total != 0 && decoded_ != info_.total) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool metadata() {
    if (size_ < 4 || std::memcmp(p_, "fLaC", 4) != 0) return false;
    size_t at = 4;
    bool first = true;
    for (bool last = false; !last; first = false) {
      if (size_ - at < 4) return false;
      last = (p_[at] & 0x80) != 0;
      const unsigned type = p_[at] & 0x7F;
      const uint32_t len = be(p_ + at + 1, 3);
      at += 4;
      if (size_ - at < len) return false;
      const std::span<const uint8_t> body(p_ + at, len);
      at += len;
      if (first != (type == 0)) return false;
      switch (type) {
        case 0:
          if (!stream_info(body)) return false;
          break;
        case 1: break;                               // padding
        case 2: if (len < 4) return false; break;    // an application's own block
        case 3: if (len % 18 != 0) return false; break;  // seek points
        case 4: if (!plain_comments(body, info_.channels)) return false; break;
        default: return false;  // pictures, cue sheets and what is reserved go to FFmpeg
      }
    }
    at_ = at;
    return true;
  }

  bool stream_info(std::span<const uint8_t> b) {
    if (b.size() != 34) return false;
    const uint8_t* s = b.data();
    info_.min_block = be(s, 2);
    info_.max_block = be(s + 2, 2);
    info_.min_frame = be(s + 4, 3);
    info_.max_frame = be(s + 7, 3);
    info_.rate = be(s + 10, 3) >> 4;
    info_.channels = ((s[12] >> 1) & 7) + 1;
    info_.bits = (((s[12] & 1) << 4) | (s[13] >> 4)) + 1;
    info_.total = (uint64_t{s[13] & 0x0Fu} << 32) | be(s + 14, 4);
    if (info_.min_block < 16 || info_.max_block < info_.min_block) return false;
    if (info_.min_frame != 0 && info_.max_frame != 0 && info_.max_frame < info_.min_frame) return false;
    if (info_.rate == 0 || info_.bits < 4 || info_.bits > kMaxBits) return false;
    channel_.resize(info_.channels);
    return true;
  }

  // The header's coded number: a frame's index, or with variable blocks its first sample's.
  bool coded_number(size_t& at, uint64_t& value) const {
    if (at >= size_) return false;
    const unsigned lead = p_[at];
    const auto ones = static_cast<unsigned>(std::countl_one(static_cast<uint8_t>(lead)));
    if (ones == 1 || ones == 8) return false;
    const unsigned extra = ones == 0 ? 0 : ones - 1;
    if (size_ - at < extra + 1) return false;
    value = ones == 0 ? lead : lead & (0x7Fu >> ones);
    for (unsigned i = 1; i <= extra; ++i) {
      const unsigned c = p_[at + i];
      if ((c & 0xC0) != 0x80) return false;
      value = value << 6 | (c & 0x3F);
    }
    at += extra + 1;
    // The shortest form only.
    static constexpr uint64_t kLeast[] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000};
    return value >= kLeast[extra];
  }

  bool frame() {
    const size_t start = at_;
    if (size_ - start < 6) return false;
    const uint8_t* h = p_ + start;
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return false;
    const bool variable = (h[1] & 1) != 0;
    const unsigned block_code = h[2] >> 4;
    const unsigned rate_code = h[2] & 0x0F;
    const unsigned assignment = h[3] >> 4;
    const unsigned bits_code = (h[3] >> 1) & 7;
    // The FFmpeg reader splits frames where consecutive headers agree, down to how they spell
    // the rate and the depth: every frame spells them as the first does.
    if (frames_ == 0) {
      variable_ = variable;
      rate_code_ = rate_code;
      bits_code_ = bits_code;
    }
    if (variable != variable_ || rate_code != rate_code_ || bits_code != bits_code_) return false;
    if ((h[3] & 1) != 0 || block_code == 0 || rate_code == 15) return false;
    size_t at = start + 4;
    uint64_t number = 0;
    if (!coded_number(at, number)) return false;
    if (number != (variable_ ? decoded_ : frames_)) return false;
    uint32_t block = 0;
    if (block_code == 1) block = 192;
    else if (block_code <= 5) block = 576u << (block_code - 2);
    else if (block_code <= 7) {
      const int n = block_code == 6 ? 1 : 2;
      if (size_ - at < static_cast<size_t>(n)) return false;
      block = be(p_ + at, n) + 1;
      at += static_cast<size_t>(n);
    } else block = 256u << (block_code - 8);
    static constexpr uint32_t kRates[] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000,
                                          32000, 44100, 48000, 96000};
    uint32_t rate = info_.rate;
    if (rate_code >= 1 && rate_code <= 11) rate = kRates[rate_code];
    else if (rate_code >= 12) {
      const int n = rate_code == 12 ? 1 : 2;
      if (size_ - at < static_cast<size_t>(n)) return false;
      rate = be(p_ + at, n) * (rate_code == 12 ? 1000 : rate_code == 13 ? 1 : 10);
      at += static_cast<size_t>(n);
    }
    static constexpr uint32_t kBits[] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (size_ - at < 1 || crc8(h, at - start) != p_[at]) return false;
    ++at;
    const unsigned channels = assignment < 8 ? assignment + 1 : assignment <= 10 ? 2 : 0;
    if (rate != info_.rate || channels != info_.channels) return false;
    if (bits_code != 0 && kBits[bits_code] != info_.bits) return false;
    // Sizes within STREAMINFO's; a block shorter than the others ends the stream.
    if (block > info_.max_block || ended_) return false;
    if (frames_ == 0) first_block_ = block;
    if (block < info_.min_block || (!variable_ && block != first_block_)) ended_ = true;

    BitReader bits(p_, size_, at);
    for (unsigned c = 0; c < channels; ++c) {
      const bool side = (assignment == 8 && c == 1) || (assignment == 9 && c == 0) || (assignment == 10 && c == 1);
      if (!subframe(bits, c, block, info_.bits + (side ? 1 : 0))) return false;
    }
    // Zeros to the byte, then the CRC of the whole frame.
    const auto pad = static_cast<unsigned>(bits.position() % 8);
    if (pad != 0 && bits.take(8 - pad) != 0) return false;
    if (bits.overrun()) return false;
    const size_t crc_at = static_cast<size_t>(bits.position() / 8);
    if (size_ - crc_at < 2 || crc16(p_ + start, crc_at - start) != be(p_ + crc_at, 2)) return false;
    const size_t bytes = crc_at + 2 - start;
    if ((info_.max_frame != 0 && bytes > info_.max_frame) || (info_.min_frame != 0 && bytes < info_.min_frame))
      return false;
    if (!restore(block) || !emit(block, assignment)) return false;
    at_ = crc_at + 2;
    ++frames_;
    decoded_ += block;
    return true;
  }

  // Reads one subframe: warm-up samples and residuals into the channel's buffer, the predictor
  // into `pred_[c]`; samples are rebuilt once the frame's CRC holds.
  bool subframe(BitReader& bits, unsigned c, uint32_t block, uint32_t depth) {
    std::vector<int32_t>& x = channel_[c];
    if (x.size() < block) x.resize(block);
    Predictor& p = pred_[c];
    p = Predictor{};
    const uint32_t head = bits.take(8);
    if (head & 0x80) return false;
    const unsigned type = (head >> 1) & 0x3F;
    if (head & 1) {
      uint64_t k;
      if (!bits.unary(depth, k) || k + 1 >= depth) return false;
      p.wasted = static_cast<unsigned>(k) + 1;
    }
    p.bits = depth - p.wasted;
    const unsigned w = p.bits;
    int32_t* s = x.data();
    if (type == 0) {
      std::fill_n(s, block, bits.take_signed(w));
    } else if (type == 1) {
      for (uint32_t i = 0; i < block; ++i) s[i] = bits.take_signed(w);
    } else if (type >= 8 && type <= 12) {
      p.order = type - 8;
      p.fixed = true;
      static constexpr int32_t kFixed[5][4] = {{}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};
      std::copy_n(kFixed[p.order], p.order, p.coef);
      if (p.order > block) return false;
      for (unsigned i = 0; i < p.order; ++i) s[i] = bits.take_signed(w);
      if (!residual(bits, s, block, p.order)) return false;
    } else if (type >= 32) {
      p.order = type - 31;
      if (p.order > block) return false;
      for (unsigned i = 0; i < p.order; ++i) s[i] = bits.take_signed(w);
      const unsigned precision = bits.take(4) + 1;
      p.shift = bits.take_signed(5);
      if (precision == 16 || p.shift < 0) return false;
      for (unsigned i = 0; i < p.order; ++i) p.coef[i] = bits.take_signed(precision);
      if (!residual(bits, s, block, p.order)) return false;
    } else {
      return false;  // reserved
    }
    uint64_t weight = 0;
    for (unsigned i = 0; i < p.order; ++i) weight += static_cast<uint64_t>(std::abs(int64_t{p.coef[i]}));
    // |sum| <= weight * 2^(w-1) < 2^31 for samples inside w bits: the sum is exact in 32 bits.
    p.narrow = (weight << (w - 1)) < (uint64_t{1} << 31);
    return !bits.overrun();
  }

  // The channels' samples from their predictors, checked against their depths; then the
  // wasted bits put back.
  bool restore(uint32_t block) {
    const unsigned channels = info_.channels;
    bool inside = true;
    if (!lanes_ || channels > 2 || !restore_in_lanes(block, inside))
      for (unsigned c = 0; c < channels && inside; ++c) inside = restore_one(channel_[c].data(), block, pred_[c]);
    if (!inside) return false;
    for (unsigned c = 0; c < channels; ++c) {
      const unsigned wasted = pred_[c].wasted;
      int32_t* x = channel_[c].data();
      if (wasted != 0)
        for (uint32_t i = 0; i < block; ++i) x[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) << wasted);
    }
    return true;
  }

  static bool restore_one(int32_t* x, uint32_t block, const Predictor& p) {
    if (p.fixed) {
      switch (p.order) {
        case 0: return restore_fixed<0>(x, block, p.bits);
        case 1: return restore_fixed<1>(x, block, p.bits);
        case 2: return restore_fixed<2>(x, block, p.bits);
        case 3: return restore_fixed<3>(x, block, p.bits);
        default: return restore_fixed<4>(x, block, p.bits);
      }
    }
    if (p.order == 0) return true;  // CONSTANT and VERBATIM samples are read within their depth
    return (p.narrow ? kLpcNarrow : kLpcWide)[p.order - 1](x, block, p.coef, p.shift, p.bits);
  }

  // One or two channels side by side in vector lanes, where every one's sum fits 32 bits; false
  // where that does not apply (and nothing was done).
  bool restore_in_lanes([[maybe_unused]] uint32_t block, [[maybe_unused]] bool& inside) {
#if defined(__x86_64__)
    const unsigned channels = info_.channels;
    unsigned top = 0;
    for (unsigned c = 0; c < channels; ++c) {
      if (!pred_[c].narrow) return false;
      top = std::max(top, pred_[c].order);
    }
    if (top == 0 || top > kLaneOrders || block <= top) return false;
    LaneParams lp;
    for (unsigned c = 0; c < channels; ++c) {
      const Predictor& p = pred_[c];
      // The samples before the widest order's start, each channel by its own predictor.
      if (!restore_one(channel_[c].data(), top, p)) {
        inside = false;
        return true;
      }
      lp.x[c] = channel_[c].data();
      for (unsigned j = 0; j < p.order; ++j) lp.coef[j][c] = static_cast<uint32_t>(p.coef[j]);
      lp.shift[c] = p.shift;
      lp.half[c] = uint32_t{1} << (p.bits - 1);
      lp.bits[c] = p.bits;
    }
    inside = kLanes[channels - 1][top - 1](lp, block);
    return true;
#else
    return false;
#endif
  }

  bool residual(BitReader& bits, int32_t* s, uint32_t block, unsigned order) {
    const uint32_t method = bits.take(2);
    if (method > 1) return false;
    const unsigned param_bits = method == 0 ? 4 : 5;
    const uint32_t escape = (1u << param_bits) - 1;
    const unsigned partition_order = bits.take(4);
    const uint32_t per = block >> partition_order;
    if ((per << partition_order) != block || per <= order) return false;
    size_t at = order;
    for (uint32_t p = 0; p < (1u << partition_order); ++p) {
      const size_t n = (p == 0 ? per - order : per);
      const uint32_t k = bits.take(param_bits);
      if (k == escape) {
        const unsigned raw = bits.take(5);
        if (raw == 0) std::fill_n(s + at, n, 0);
        else
          for (size_t i = 0; i < n; ++i) s[at + i] = bits.take_signed(raw);
      } else if (!rice_(bits, s + at, n, k)) {
        return false;
      }
      at += n;
      if (bits.overrun()) return false;
    }
    return true;
  }

  // Stereo undone, converted and interleaved straight into the output.
  bool emit(uint32_t block, unsigned assignment) {
    const size_t channels = info_.channels;
    const uint64_t add = uint64_t{block} * channels;
    if (!within_sample_cap(out_.samples.size(), add, limits_)) return false;  // FFmpeg gives the cap's error
    const size_t at = out_.samples.size();
    const size_t capacity = out_.samples.capacity();
    out_.samples.resize(at + static_cast<size_t>(add));
    if (out_.samples.capacity() != capacity)
      advise_huge_pages(out_.samples.data(), out_.samples.capacity() * sizeof(float));
    float* dst = out_.samples.data() + at;
    const int32_t* a = channel_[0].data();
    if (channels == 1) {
      mono(a, dst, block, scale_);
      return true;
    }
    if (channels == 2) {
      const int32_t* b = channel_[1].data();
      switch (assignment) {
        case 8: return stereo<8>(a, b, dst, block, scale_, info_.bits);
        case 9: return stereo<9>(a, b, dst, block, scale_, info_.bits);
        case 10: return stereo<10>(a, b, dst, block, scale_, info_.bits);
        default: return stereo<1>(a, b, dst, block, scale_, info_.bits);
      }
    }
    for (size_t c = 0; c < channels; ++c) {
      const int32_t* x = channel_[c].data();
      for (uint32_t i = 0; i < block; ++i) dst[i * channels + c] = static_cast<float>(x[i]) * scale_;
    }
    return true;
  }

  // Assignment 1 is two independent channels; 8, 9 and 10 are left/side, side/right and
  // mid/side, whose rebuilt channels must still fit the depth.
  template <unsigned Assignment, class I>
  static void rebuild(I a, I b, I& left, I& right) {
    left = a;
    right = b;
    if constexpr (Assignment == 8) right = a - b;
    if constexpr (Assignment == 9) left = a + b;
    if constexpr (Assignment == 10) {
      right = a - (b >> 1);
      left = right + b;
    }
  }

  // Four frames at a time in vector registers, the rest one by one.
  template <unsigned Assignment>
  static bool stereo(const int32_t* __restrict a, const int32_t* __restrict b, float* __restrict dst, uint32_t n,
                     float scale, unsigned bits) {
    const int32_t half = int32_t{1} << (bits - 1);
    uint32_t outside = 0;
    uint32_t i = 0;
    U32x4 outside4 = {};
    for (; i + 4 <= n; i += 4) {
      I32x4 va, vb, left, right;
      std::memcpy(&va, a + i, sizeof va);
      std::memcpy(&vb, b + i, sizeof vb);
      rebuild<Assignment>(va, vb, left, right);
      if constexpr (Assignment != 1)
        outside4 |= (std::bit_cast<U32x4>(left + half) | std::bit_cast<U32x4>(right + half)) >> bits;
      const F32x4 l = __builtin_convertvector(left, F32x4) * scale;
      const F32x4 r = __builtin_convertvector(right, F32x4) * scale;
      const F32x4 lo = __builtin_shufflevector(l, r, 0, 4, 1, 5);
      const F32x4 hi = __builtin_shufflevector(l, r, 2, 6, 3, 7);
      std::memcpy(dst + 2 * i, &lo, sizeof lo);
      std::memcpy(dst + 2 * i + 4, &hi, sizeof hi);
    }
    for (; i < n; ++i) {
      int32_t left, right;
      rebuild<Assignment>(a[i], b[i], left, right);
      if constexpr (Assignment != 1)
        outside |= (static_cast<uint32_t>(left + half) | static_cast<uint32_t>(right + half)) >> bits;
      dst[2 * i] = static_cast<float>(left) * scale;
      dst[2 * i + 1] = static_cast<float>(right) * scale;
    }
    return (outside | outside4[0] | outside4[1] | outside4[2] | outside4[3]) == 0;
  }

  static void mono(const int32_t* __restrict a, float* __restrict dst, uint32_t n, float scale) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      I32x4 v;
      std::memcpy(&v, a + i, sizeof v);
      const F32x4 f = __builtin_convertvector(v, F32x4) * scale;
      std::memcpy(dst + i, &f, sizeof f);
    }
    for (; i < n; ++i) dst[i] = static_cast<float>(a[i]) * scale;
  }

  const uint8_t* p_;
  size_t size_;
  const AudioLimits& limits_;
  StreamInfo info_;
  PcmBuffer out_;
  std::vector<std::vector<int32_t>> channel_;
  Predictor pred_[8];
  bool lanes_ = lanes_available();
  float scale_ = 1.0f;
  RiceFn rice_ = pick_rice();
  size_t at_ = 0;
  uint64_t frames_ = 0;
  uint64_t decoded_ = 0;
  uint32_t first_block_ = 0;
  unsigned rate_code_ = 0;
  unsigned bits_code_ = 0;
  bool variable_ = false;
  bool ended_ = false;
};

}  // namespace

std::optional<SttResult<PcmBuffer>> decode_plain_flac(std::span<const std::uint8_t> bytes, const AudioLimits& limits) {
  FlacReader reader(bytes, limits);
  auto out = reader.run();
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace nuvro::speech::detail
