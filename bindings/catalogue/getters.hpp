#pragma once
// Read-only attributes answered from the engine value, and the conversions of plain engine values
// into new Python objects.
//
//   t.getter("remaining", &field<TokenBudgetClass, &core::TokenBudget::remaining>);
//   t.getter("remaining_usd", &field<MoneyBudgetClass, &core::MoneyBudget::remaining_usd>);
//   t.getter("tokens", &field_as<AgentBudgetsClass, &AgentBudgets::tokens, TokenBudgetClass>);
//
// `field` takes a data member or a const member function (anything std::invoke accepts on the
// value) and hands its result to to_py; `field_as` wraps a copy of it as a new instance of another
// class. A read borrows the receiver shared: while an exclusive borrow is held it fails with
// RuntimeError "Already mutably borrowed". No setter exists, so Python refuses assignment.
//
// to_py: std::string / string_view -> str; bool -> True/False; integers -> int (unsigned values
// stay positive); float/double -> float; std::optional<T> -> None or to_py(T);
// std::vector<T> -> new list.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/panic.hpp"

namespace nuvro::py {

inline PyObject* to_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
}
inline PyObject* to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline PyObject* to_py(const char* s) { return to_py(std::string_view(s)); }
inline PyObject* to_py(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* to_py(double d) { return PyFloat_FromDouble(d); }
inline PyObject* to_py(float f) { return PyFloat_FromDouble(double(f)); }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
PyObject* to_py(T v) {
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
  else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(const std::vector<T>& v);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// Reading routine of an attribute: to_py(std::invoke(F, value)) under a shared borrow.
template <class C, auto F>
PyObject* field(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    SharedRef<C> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(std::invoke(F, *me));
  });
}

// Reading routine of an attribute holding a value of another class: a copy, wrapped as new W.
template <class C, auto F, class W>
PyObject* field_as(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    SharedRef<C> me;
    if (!me.borrow(self)) return nullptr;
    return W::wrap(typename W::Value(std::invoke(F, *me)));
  });
}

// A text made from the value under a shared borrow, as a new str (reprs and the like):
//   PyObject* budget_repr(PyObject* self) {
//     return repr_with<TimeBudgetClass>(self, [](const core::TimeBudget& b) { return fmt::format(...); });
//   }
template <class C, class Show>
PyObject* repr_with(PyObject* self, Show show) {
  SharedRef<C> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(show(*me));
}

}  // namespace nuvro::py
