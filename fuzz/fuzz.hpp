#pragma once
// What every fuzz target shares: the entry point libFuzzer (or the replayer) calls with one
// input, and the check that ends the run when a property fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace nuvro::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// The replayer's table of targets (replay_main.cpp); false when the name is taken.
bool register_target(const char* name, Entry entry);

}  // namespace nuvro::fuzz

// NUVRO_FUZZ_TARGET(name) { ... } defines a target's entry point, which sees its input as
// `data` and `size`. A libFuzzer executable holds one target and calls LLVMFuzzerTestOneInput;
// the replayer holds them all in one executable (one link instead of one per target), so there
// each entry has a name of its own and enters the table before main.
#ifdef NUVRO_FUZZ_REPLAY
#define NUVRO_FUZZ_TARGET(name)                                                                 \
  static int nuvro_fuzz_##name(const std::uint8_t* data, std::size_t size);                    \
  [[maybe_unused]] static const bool nuvro_fuzz_##name##_registered =                          \
      ::nuvro::fuzz::register_target(#name, &nuvro_fuzz_##name);                               \
  static int nuvro_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define NUVRO_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

namespace nuvro::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property aborts, so libFuzzer saves the input and the replayer fails its test.
inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace nuvro::fuzz
