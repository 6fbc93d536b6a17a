#pragma once
// Short waits that stay on the CPU: for an answer expected within microseconds, where a sleep
// and the wake-up that ends it would cost more than the wait itself.
#include <chrono>
#include <cstddef>

namespace nuvro::rt {

// One step of a busy wait: lets the sibling hardware thread run and eases the memory traffic.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The processor cores this process may run on (its affinity mask; at least 1).
std::size_t available_cores();

// False when this process may run on one CPU only: the thread that would answer could not
// run while another one spins for it.
bool spinning_pays();

// Asks `ready` until it says yes or `spin` has passed (at once where spinning does not pay);
// true when it said yes.
template <class Ready>
bool spin_until_ready(std::chrono::nanoseconds spin, Ready&& ready) {
  if (ready()) return true;
  if (!spinning_pays()) return false;
  const auto until = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    cpu_relax();
    if (ready()) return true;
    // The clock costs more than a look, so it is read every few rounds.
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace nuvro::rt
