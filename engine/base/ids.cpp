#include "engine/base/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace nuvro {

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Ids are made per message on hot paths, so the OS's random bytes are fetched in blocks per
// thread instead of one system call per id. A forked child must not reuse its parent's block.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  std::uint8_t bytes[4096];
  std::size_t used = sizeof(bytes);
  std::uint64_t generation = 0;

  void take(std::span<std::uint8_t> out) {
    static const bool registered = (::pthread_atfork(nullptr, nullptr, on_fork_child), true);
    (void)registered;
    const std::uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
    if (now != generation || used + out.size() > sizeof(bytes)) {
      os_random_bytes(bytes);
      used = 0;
      generation = now;
    }
    std::memcpy(out.data(), bytes + used, out.size());
    // Handed-out bytes are not kept around.
    std::memset(bytes + used, 0, out.size());
    used += out.size();
  }
};

}  // namespace

void write_uuid_v4(char* out) {
  thread_local RandomBlock block;
  std::uint8_t b[16];
  block.take(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // Two hex digits per byte from a table, the hyphens between the groups.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (int v = 0; v < 256; ++v) {
      t[2 * v] = kHex[v >> 4];
      t[2 * v + 1] = kHex[v & 0x0F];
    }
    return t;
  }();
  static constexpr int kGroupEnd[] = {4, 6, 8, 10, 16};
  char* at = out;
  int i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) *at++ = '-';
    for (; i < kGroupEnd[g]; ++i, at += 2) std::memcpy(at, &kPairs[2 * b[i]], 2);
  }
}

std::string uuid_v4() {
  // Written in place: one allocation, no per-character append.
  std::string out(kUuidLength, '-');
  write_uuid_v4(out.data());
  return out;
}

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out += uuid_v4();
  return out;
}

namespace {

// xoshiro256**: small, fast and good enough for non-cryptographic use.
struct Xoshiro {
  std::uint64_t s[4];

  Xoshiro() {
    std::uint8_t seed[32];
    os_random_bytes(seed);
    for (int i = 0; i < 4; ++i) {
      s[i] = 0;
      for (int j = 0; j < 8; ++j) s[i] |= static_cast<std::uint64_t>(seed[i * 8 + j]) << (8 * j);
    }
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 0x9E3779B97F4A7C15ULL;  // the all-zero state is stuck
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

Xoshiro& thread_rng() {
  thread_local Xoshiro rng;
  return rng;
}

}  // namespace

std::uint64_t random_u64() { return thread_rng().next(); }

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Lemire's multiply-and-reject: unbiased without a division on the common path.
  auto& rng = thread_rng();
  unsigned __int128 m = static_cast<unsigned __int128>(rng.next()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng.next()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace nuvro
