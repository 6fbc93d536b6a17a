#pragma once
// Forked children. A child process has only the thread that called fork(): every other thread of
// the parent is gone, with the locks it held and the work it was doing. What the process-wide
// runtimes built in the parent is abandoned in the child (never run, never destroyed: its locks
// may be held for good and its event descriptors are shared with the parent) and built anew on
// first use there.
#include <cstdint>

namespace nuvro::rt {

// 0 in the process that was started, one more in each forked child than in its parent. Counted
// from the loading of the engine on, so that a state built before a fork tells itself apart.
std::uint64_t fork_generation() noexcept;

}  // namespace nuvro::rt
