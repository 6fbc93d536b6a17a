#pragma once
// Settings read from the environment.
#include <cstddef>

namespace nuvro {

// A count of bytes from the variable `name`: its decimal digits, at least 1, a value past what
// fits saturating. Unset, empty or anything else gives `fallback`.
std::size_t env_byte_count(const char* name, std::size_t fallback);

}  // namespace nuvro
