#pragma once
// An unsigned integer parameter that refuses every int outside its range with the one
// OverflowError "out of range integral type conversion attempted": a negative int, one past the
// width and one past 64 bits alike. (A plain integer parameter leaves an int past the signed
// 64-bit range, and a 64-bit parameter any int out of range, to Python's own conversion text.)
// The speech submodules take their integers so. The conversions live in args.cpp beside the
// plain ones.
//
//   Obj<VadClass> make(Or<InRange<std::uint64_t>, 512u> chunk_size);   // chunk_size.value.value
#include <cstdint>

#include "bindings/catalogue/args.hpp"

namespace nuvro::py {

template <class T>
struct InRange {
  T value{};
  InRange() = default;
  constexpr InRange(T v) : value(v) {}  // implicit, so that Or<InRange<T>, v> can make its default
};

bool convert(PyObject* o, InRange<std::uint8_t>& out);
bool convert(PyObject* o, InRange<std::uint16_t>& out);
bool convert(PyObject* o, InRange<std::uint32_t>& out);
bool convert(PyObject* o, InRange<std::uint64_t>& out);

}  // namespace nuvro::py
