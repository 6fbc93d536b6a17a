#pragma once
// Blocking sections: code on a worker thread that may block for a long while (a Python guest that
// sleeps or waits for a nested call) says so, and the thread is stood in for while it blocks.
//
//   { rt::BlockingSection blocking;  call_python(); }
//
// A runtime built with Options::spare_when_blocked gives each of its workers a record; a section
// stores its start there (the outermost one only, on such a thread; elsewhere it costs a
// thread-local read). One monitor thread per process ("nuvro-spare-mon"), woken by the first
// section and parked after a quiet while, looks every millisecond: a runtime with fewer free
// threads than workers, a thread counting as blocked once its section is a millisecond old, is
// given a spare thread ("nuvro-spare") that runs the runtime's context as one of its workers
// would, until enough of the others are free again. A spare let go of waits for another runtime
// to need it, and ends after 1.5 s without one. At most 512 spares live at once in the process.
//
// Inside a section the thread is no longer running its context for asio: what it posts there goes
// to the context's shared queue, where a spare finds it, instead of waiting for the end of the
// handler that blocks (and so does what its handler queued before the section began).
#include <cstddef>

namespace nuvro::rt {

void enter_blocking() noexcept;
void leave_blocking() noexcept;

class BlockingSection {
 public:
  BlockingSection() noexcept { enter_blocking(); }
  ~BlockingSection() { leave_blocking(); }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;
};

// Spare threads alive now (standing in or waiting to), in this process.
std::size_t spare_threads();

namespace detail {
// The process-wide cap on spare threads (512); gives the earlier one. For tests.
std::size_t set_spare_cap(std::size_t cap) noexcept;
}  // namespace detail

}  // namespace nuvro::rt
