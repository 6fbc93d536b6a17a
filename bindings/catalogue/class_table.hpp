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
};

struct ClassSpec {
  const char* name;       // __name__ and __qualname__
  const char* submodule;  // bare submodule name; __module__ is "nuvro_agents._native." + this
  const char* signature;  // constructor text signature, or nullptr for a class without constructor
  const char* doc;        // docstring, "" for none
  unsigned flags;
  constexpr bool has(ClassFlag f) const { return (flags & f) != 0; }
};

enum class ClassId : std::uint16_t {
#define NUVRO_CLASS(ident, sub, name, sig, doc, flags) ident,
#include "bindings/catalogue/classes.def"
#undef NUVRO_CLASS
  Count_
};

inline constexpr std::size_t kClassCount = std::size_t(ClassId::Count_);

inline constexpr ClassSpec kClassSpecs[] = {
#define NUVRO_CLASS(ident, sub, name, sig, doc, flags) {name, #sub, sig, doc, flags},
#include "bindings/catalogue/classes.def"
#undef NUVRO_CLASS
};
static_assert(std::size(kClassSpecs) == kClassCount);

constexpr const ClassSpec& class_spec(ClassId id) { return kClassSpecs[std::size_t(id)]; }

}  // namespace nuvro::py
