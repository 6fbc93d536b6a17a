#pragma once
// The part of a runtime that spare threads stand in for (rt/blocking.hpp).
#include <cstddef>

namespace nuvro::rt {
class Runtime;
}

namespace nuvro::rt::detail {

struct SparePool;

// Registers `rt`, of `workers` workers, with the monitor; throws std::bad_alloc.
SparePool* open_spare_pool(Runtime& rt, std::size_t workers);
// On worker `index` of the pool's runtime, before it runs anything.
void seat_worker(SparePool* pool, std::size_t index) noexcept;
// Once the runtime's context is stopped and its workers are gone: waits for the spares standing in
// there to leave, then forgets the pool.
void close_spare_pool(SparePool* pool) noexcept;

}  // namespace nuvro::rt::detail
