/*
 * Counts the usable cores and lets waits spin only when there are several.
 */
#include "engine/rt/spin.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nuvro::rt {

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return std::size_t(CPU_COUNT(&set));
  // hardware_concurrency() may give 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool spinning_pays() {
  // Computed once, so later affinity changes go unnoticed.
  static const bool pays = available_cores() > 1;
  return pays;
}

}  // namespace nuvro::rt
