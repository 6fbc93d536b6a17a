#pragma once
// The static description of every Python class, generated from classes.def.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvro::py {

// Type properties that differ between classes.
enum ClassFlag : unsigned {
  F_FROZEN = 1u << 0,  // value immutable after creation: no borrow counter
  F_EQ = 1u << 1,      // generated value equality (== and !=; orderings give NotImplemented)
  F_HASH = 1u << 2,    // generated hashing
  F_ENUM = 1u << 3,    // enumeration: members as class attributes, generated __int__
  F_STR = 1u << 4,     // defines __str__
  F_LEN = 1u << 5,     // defines __len__
  F_AITER = 1u << 6,   // asynchronous iterator
  F_REPR = 1u << 7,    // defines its own __repr__
  F_GC = 1u << 8,      // its value may hold Python objects: takes part in cyclic garbage collection
};

struct ClassSpec {
  const char* name;       // __name__ and __qualname__
  const char* submodule;  // bare submodule name; __module__ is "nuvro_agents._native." + this
  const char* step;       // the registration step that adds the class (usually the submodule)
  unsigned flags;
  constexpr bool has(ClassFlag f) const { return (flags & f) != 0; }
};

#define NUVRO_CLASS(ident, sub, name, flags) NUVRO_CLASS_OF(ident, sub, sub, name, flags)

enum class ClassId : std::uint16_t {
#define NUVRO_CLASS_OF(ident, step, sub, name, flags) ident,
#include "bindings/catalogue/classes.def"
#undef NUVRO_CLASS_OF
  Count_
};

inline constexpr std::size_t kClassCount = std::size_t(ClassId::Count_);

inline constexpr ClassSpec kClassSpecs[] = {
#define NUVRO_CLASS_OF(ident, step, sub, name, flags) {name, #sub, #step, flags},
#include "bindings/catalogue/classes.def"
#undef NUVRO_CLASS_OF
};
static_assert(std::size(kClassSpecs) == kClassCount);
#undef NUVRO_CLASS

constexpr const ClassSpec& class_spec(ClassId id) { return kClassSpecs[std::size_t(id)]; }

namespace detail {
constexpr bool same_text(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }
// Start-up runs each step once, where its first row stands: a step's rows must be contiguous.
constexpr bool steps_are_contiguous() {
  for (std::size_t i = 1; i < kClassCount; ++i) {
    if (same_text(kClassSpecs[i].step, kClassSpecs[i - 1].step)) continue;
    for (std::size_t j = 0; j + 1 < i; ++j)
      if (same_text(kClassSpecs[j].step, kClassSpecs[i].step)) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::steps_are_contiguous(), "classes.def: the rows of one registration step must stay together");

}  // namespace nuvro::py
