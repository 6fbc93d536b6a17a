#pragma once
// Large decode buffers (whole files, minutes of samples) are touched once, front to back; on a
// system that grants huge pages only on request, asking for them saves most page faults.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace nuvro::speech::detail {

inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace nuvro::speech::detail
