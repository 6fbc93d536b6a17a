#pragma once
// A typed-layer parameter with a default other than the value-initialised one:
//
//   Obj<X> make(Val<StoreClass> store, Or<std::uint64_t, 8> limit);   // limit=8 when left out
//
// The argument converts as T does ("argument 'limit': ..."); None is not a way to leave it out.
#include "bindings/catalogue/typed.hpp"

namespace nuvro::py {

template <class T, T Default>
struct Or {
  T value = Default;
};

template <class T, T Default>
struct ArgKind<Or<T, Default>> {
  using Holder = Or<T, Default>;
  static bool load(PyObject* o, const char* name, Holder& h) { return extract(o, name, h.value); }
};

}  // namespace nuvro::py
