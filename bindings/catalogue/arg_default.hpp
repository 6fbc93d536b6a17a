#pragma once
// A typed-layer parameter with a default other than the value-initialised one:
//
//   Obj<X> make(Val<StoreClass> store, Or<std::uint64_t, 8> limit);   // limit=8 when left out
//   PyObject* build(Or<std::string, Text{"mock"}> provider);          // a text default
//
// The argument converts as T does ("argument 'limit': ..."); None is not a way to leave it out.
#include <cstddef>

#include "bindings/catalogue/typed.hpp"

namespace nuvro::py {

// A text usable as a template argument (a default of Or).
template <std::size_t N>
struct Text {
  char s[N];
  consteval Text(const char (&v)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = v[i];
  }
};

template <class T, auto Default>
struct Or {
  T value = initial();
  static T initial() {
    if constexpr (requires { Default.s; }) return T(Default.s);
    else return T(Default);
  }
};

template <class T, auto Default>
struct ArgKind<Or<T, Default>> {
  using Holder = Or<T, Default>;
  static bool load(PyObject* o, const char* name, Holder& h) { return extract(o, name, h.value); }
};

}  // namespace nuvro::py
