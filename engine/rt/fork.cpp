#include "engine/rt/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace nuvro::rt {
namespace {

constinit std::atomic<std::uint64_t> g_generation{0};

void count_fork() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// At load time, before any fork could leave a state of the parent unmarked.
[[maybe_unused]] const bool g_hooked = (::pthread_atfork(nullptr, nullptr, &count_fork), true);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace nuvro::rt
