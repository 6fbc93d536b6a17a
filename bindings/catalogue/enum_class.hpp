#pragma once
// Enumerations exposed with one class attribute per member (each an instance of the class,
// made once when the class dictionary is filled) and __int__ giving the member's number.
//
//   struct CodeLangClass : EnumClass<CodeLangClass, ClassId::ingest_CodeLang, 3> {
//     static constexpr std::array<const char*, 3> kMembers{"Rust", "Python", "Js"};
//   };
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/pyclass.hpp"

namespace nuvro::py {

template <class Self, ClassId Id, std::size_t N>
struct EnumClass : PyClass<Self, Id, int> {
  using Base = PyClass<Self, Id, int>;

  static long to_int(const int& v) { return v; }
  static const char* member_name(int v) { return Self::kMembers[std::size_t(v)]; }

  static void define(TypeDef& t) {
    add_members(t, std::make_index_sequence<N>{});
    t.slot(Py_tp_repr, &repr);
  }

 private:
  template <int I>
  static PyObject* make() { return Base::wrap(I); }

  template <std::size_t... I>
  static void add_members(TypeDef& t, std::index_sequence<I...>) {
    (t.class_attr(Self::kMembers[I], &make<int(I)>), ...);
  }

  static PyObject* repr(PyObject* o) {
    return guard([&]() -> PyObject* {
      std::string s = fmt::format("{}.{}", Base::name(), member_name(Base::value(o)));
      return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    });
  }
};

}  // namespace nuvro::py
