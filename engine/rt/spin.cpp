#include "engine/rt/spin.hpp"

#include <sched.h>

#include <thread>

namespace nuvro::rt {

bool spinning_pays() {
  static const bool pays = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
    return std::thread::hardware_concurrency() > 1;
  }();
  return pays;
}

}  // namespace nuvro::rt
