#pragma once
// The typed layer over the binder: a routine is declared by the C++ function it calls. The
// function's parameter types say how each argument is converted, its first parameter how the
// receiver is borrowed, its result how the answer reaches Python.
//
//   void TokenBudgetClass::define(TypeDef& raw) {
//     ClassDef<TokenBudgetClass> t(raw);
//     t.doc("(total)", "");                                   // class signature and docstring
//     t.init<&make_token_budget>({"total"});                  // __new__: returns the Value
//     t.field<&core::TokenBudget::remaining>("remaining");    // read-only attribute
//     t.def<&consume>("consume", {"n"}, "consume($self, n)\n--\n\n");
//     t.def<&core::TokenBudget::share>("share", {"n"});       // member functions work as well
//     t.def_static<&generate>("generate", {}, "generate()\n--\n\n");
//     t.repr<&show>();
//   }
//
// Receiver (methods and getters): a first parameter `const Value&` (or a const member function)
// borrows the instance shared, `Value&` (or a non-const member function) exclusive, with the
// borrow texts of borrow.hpp. Each further parameter is one Python parameter, named in order by
// the list given (positional names, then optionally the number required and keyword-only names,
// as in Params); the names must match the parameter count. A routine without Python parameters
// is METH_NOARGS, so a stray argument gets CPython's own "f() takes no arguments (1 given)".
//
// Parameter types (an absent optional parameter leaves the value-initialised default):
//   plain values   std::string, bool, integers, floats, paths, std::optional<T>, std::vector<T>,
//                  DictArg, BytesArg: `extract`, with the "argument 'x': " form
//   Val<C>         a copy of the value of class C (a new handle for handle classes); also inside
//                  std::optional / std::vector
//   SharedRef<C>, ExclusiveRef<C>   the argument borrowed for the call
//   PyObject*      the argument itself, borrowed (nullptr when an optional one was left out)
//   Or<T, V>       an optional T whose default is V (arg_default.hpp)
//   other types    through a specialisation of ArgKind<T> (json_arg.hpp adds Json)
//
// Results: void gives None; PyObject* passes as it is (a new reference, or nullptr with an error
// set); Result<T> raises an engine error through raise_core_error; PyResult<T> is nullptr with
// the Python error already set (`return raised();`); Obj<C> wraps a value as a new instance of C
// (also in std::optional, None when empty, and std::vector, a list); anything else goes through
// to_py. Constructors return the Value itself, Result<Value> or PyResult<Value>.
//
// Module functions and test seams are static table entries made the same way:
//   static PyMethodDef kFunctions[] = {function<&assemble>("assemble", {"fragments", "budget"}, doc)};
//   add_functions(module, kFunctions);
//
// Each entry keeps its parameter description in a slot of its own instantiation, so one C++
// function is bound under one name per class (binding it twice differently panics at start-up).
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/panic.hpp"
#include "engine/base/error.hpp"

namespace nuvro::py {

// ---- value kinds -------------------------------------------------------------------------------

// A Python error is set already; the routine gives it to the interpreter.
struct Raised {};
template <class T>
using PyResult = std::expected<T, Raised>;
inline std::unexpected<Raised> raised() { return std::unexpected(Raised{}); }

// A copy of the value of class C, as an argument.
template <class C>
struct Val {
  typename C::Value value;
};
template <class C>
bool convert(PyObject* o, Val<C>& out) {
  return extract_clone<C>(o, out.value);
}

// A value of class C, as a result: wrapped as a new instance.
template <class C>
struct Obj {
  typename C::Value value;
};
template <class C>
Obj(C) -> Obj<C>;
template <class C>
PyObject* to_py(const Obj<C>& o) {
  return C::wrap(typename C::Value(o.value));
}

// How one argument type is held and loaded. Specialise for a new kind of argument.
template <class T>
struct ArgKind {
  using Holder = T;
  static bool load(PyObject* o, const char* name, Holder& h) { return extract(o, name, h); }
};
template <>
struct ArgKind<PyObject*> {
  using Holder = PyObject*;
  static bool load(PyObject* o, const char*, Holder& h) {
    h = o;
    return true;
  }
};

// ---- results -----------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct obj_list : std::false_type {};
template <class C>
struct obj_list<std::vector<Obj<C>>> : std::true_type {
  using Class = C;
};
template <class T>
struct obj_optional : std::false_type {};
template <class C>
struct obj_optional<std::optional<Obj<C>>> : std::true_type {
  using Class = C;
};
template <class T>
struct obj_single : std::false_type {};
template <class C>
struct obj_single<Obj<C>> : std::true_type {
  using Class = C;
};

}  // namespace detail

// How a result type reaches Python when to_py does not cover it. Specialise for a new kind.
template <class T>
struct ResultKind {
  static constexpr bool custom = false;
};

// A routine's result as a new reference (nullptr with an error set).
template <class R>
PyObject* to_result(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return r;
  } else if constexpr (ResultKind<T>::custom) {
    return ResultKind<T>::make(r);
  } else if constexpr (detail::is_expected<T>::value) {
    using E = typename T::error_type;
    if (!r) {
      if constexpr (std::is_same_v<E, Raised>) return nullptr;
      else return raise_core_error(r.error());
    }
    if constexpr (std::is_void_v<typename T::value_type>) Py_RETURN_NONE;
    else return to_result(std::move(*r));
  } else if constexpr (detail::obj_single<T>::value) {
    return detail::obj_single<T>::Class::wrap(std::move(r.value));
  } else if constexpr (detail::obj_list<T>::value) {
    using C = typename detail::obj_list<T>::Class;
    std::vector<typename C::Value> values;
    values.reserve(r.size());
    for (auto& o : r) values.push_back(std::move(o.value));
    return C::wrap_list(std::move(values));
  } else if constexpr (detail::obj_optional<T>::value) {
    if (!r) Py_RETURN_NONE;
    return detail::obj_optional<T>::Class::wrap(std::move(r->value));
  } else {
    return to_py(r);
  }
}

// ---- function shapes -----------------------------------------------------------------------

namespace detail {

template <class... A>
struct types {};

// What a bound C++ function looks like: its result, the receiver it wants (none, shared or
// exclusive) and its Python parameters.
enum class Recv { None, Shared, Exclusive };

template <class F>
struct shape;
template <class R, class... A>
struct shape<R (*)(A...)> {
  using Result = R;
  using All = types<A...>;
  static constexpr bool member = false;
};
template <class R, class... A>
struct shape<R (*)(A...) noexcept> : shape<R (*)(A...)> {};
template <class R, class V, class... A>
struct shape<R (V::*)(A...) const> {
  using Result = R;
  using Params = types<A...>;
  using Owner = V;
  static constexpr bool member = true;
  static constexpr Recv recv = Recv::Shared;
};
template <class R, class V, class... A>
struct shape<R (V::*)(A...) const noexcept> : shape<R (V::*)(A...) const> {};
template <class R, class V, class... A>
struct shape<R (V::*)(A...)> {
  using Result = R;
  using Params = types<A...>;
  using Owner = V;
  static constexpr bool member = true;
  static constexpr Recv recv = Recv::Exclusive;
};
template <class R, class V, class... A>
struct shape<R (V::*)(A...) noexcept> : shape<R (V::*)(A...)> {};

template <class Value, class L>
struct split_receiver;
template <class Value, class First, class... Rest>
struct split_receiver<Value, types<First, Rest...>> {
  static constexpr bool shared = std::is_same_v<First, const Value&>;
  static constexpr bool exclusive = std::is_same_v<First, Value&>;
  using Params = std::conditional_t<shared || exclusive, types<Rest...>, types<First, Rest...>>;
};
template <class Value>
struct split_receiver<Value, types<>> {
  static constexpr bool shared = false;
  static constexpr bool exclusive = false;
  using Params = types<>;
};

// The receiver kind and Python parameters of a method of a class whose value is `Value`.
template <class Value, auto F>
struct method_shape {
  using S = shape<decltype(F)>;
  static constexpr Recv recv = [] {
    if constexpr (S::member) return S::recv;
    else if constexpr (split_receiver<Value, typename S::All>::shared) return Recv::Shared;
    else if constexpr (split_receiver<Value, typename S::All>::exclusive) return Recv::Exclusive;
    else return Recv::None;
  }();
  using Params = decltype([] {
    if constexpr (S::member) return typename S::Params{};
    else return typename split_receiver<Value, typename S::All>::Params{};
  }());
};

template <class L>
struct arity;
template <class... A>
struct arity<types<A...>> : std::integral_constant<std::size_t, sizeof...(A)> {};

// Loads every argument in order into holders and calls `call(holders...)`.
template <class... A>
struct invoker {
  template <class Call>
  static PyObject* run(const Params& p, const BoundArgs& a, Call&& call) {
    std::tuple<typename ArgKind<std::remove_cvref_t<A>>::Holder...> h{};
    return run_(p, a, h, std::forward<Call>(call), std::index_sequence_for<A...>{});
  }

 private:
  template <class H, class Call, std::size_t... I>
  static PyObject* run_(const Params& p, const BoundArgs& a, H& h, Call&& call, std::index_sequence<I...>) {
    if (!(ArgKind<std::remove_cvref_t<A>>::load(a[I], p.names[I], std::get<I>(h)) && ...)) return nullptr;
    return call(std::get<I>(h)...);
  }
};
template <class L>
struct invoker_of;
template <class... A>
struct invoker_of<types<A...>> {
  using type = invoker<A...>;
};

template <class R, class Call>
PyObject* finish(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_result(call());
  }
}

// The parameter description of one entry instantiation, set when it is bound.
template <class Tag>
struct ParamsSlot {
  static inline std::optional<Params> params;
};
// Stores `p` in the slot; panics when the slot holds a different description.
void store_params(std::optional<Params>& slot, const Params& p);
// The description of a routine: class name (or nullptr), routine name and names; throws when the
// names do not match the parameter count.
Params make_params(const char* cls, const char* fn, std::initializer_list<const char*> positional,
                   int required, std::initializer_list<const char*> keyword_only, std::size_t arity);

template <class C, auto F>
struct MethodEntry {
  using M = method_shape<typename C::Value, F>;
  using Slot = ParamsSlot<MethodEntry>;
  static constexpr std::size_t n = arity<typename M::Params>::value;
  using R = typename shape<decltype(F)>::Result;

  template <class Holder>
  static PyObject* body(PyObject* self, const BoundArgs& a) {
    Holder me;
    if (self && !me.borrow(self)) return nullptr;
    return invoker_of<typename M::Params>::type::run(*Slot::params, a, [&](auto&... args) -> PyObject* {
      return finish<R>([&]() -> decltype(auto) {
        if constexpr (M::recv == Recv::None) return std::invoke(F, args...);
        else return std::invoke(F, *me, args...);
      });
    });
  }

  static PyObject* call(PyObject* self, CallArgs call) {
    BoundArgs a;
    if (!bind(*Slot::params, call, a)) return nullptr;
    return dispatch(self, a);
  }
  static PyObject* call0(PyObject* self) { return dispatch(self, BoundArgs{}); }

  static PyObject* dispatch(PyObject* self, const BoundArgs& a) {
    if constexpr (M::recv == Recv::Shared) return body<SharedRef<C>>(self, a);
    else if constexpr (M::recv == Recv::Exclusive) return body<ExclusiveRef<C>>(self, a);
    else return body<NoReceiver>(nullptr, a);
  }

  struct NoReceiver {
    bool borrow(PyObject*) { return true; }
  };

  static PyMethodDef def(const char* name, int extra_flags, const char* doc) {
    if constexpr (n == 0)
      return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::noargs<&call0>)),
              METH_NOARGS | extra_flags, doc};
    else
      return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::fastcall<&call>)),
              METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
  }
};

// Functions without a class: module functions and static methods of no receiver.
struct NoValue {};
struct NoClass {
  using Value = NoValue;
  static constexpr const char* name() { return nullptr; }
};

template <class C, auto F>
struct InitEntry {
  using S = shape<decltype(F)>;
  using Slot = ParamsSlot<InitEntry>;
  using R = std::remove_cvref_t<typename S::Result>;

  static PyObject* make(PyTypeObject* type, typename C::Value v) { return C::create(type, std::move(v)); }

  static PyObject* call(PyTypeObject* type, CallArgs call) {
    BoundArgs a;
    if (!bind(*Slot::params, call, a)) return nullptr;
    return invoker_of<typename S::All>::type::run(*Slot::params, a, [&](auto&... args) -> PyObject* {
      if constexpr (std::is_same_v<R, typename C::Value>) {
        return make(type, F(args...));
      } else {
        static_assert(is_expected<R>::value, "a constructor returns the Value, Result<Value> or PyResult<Value>");
        R r = F(args...);
        if (!r) {
          if constexpr (std::is_same_v<typename R::error_type, Raised>) return nullptr;
          else return raise_core_error(r.error());
        }
        return make(type, std::move(*r));
      }
    });
  }
};

template <class C, auto F>
struct GetterEntry {
  static PyObject* get(PyObject* self) {
    SharedRef<C> me;
    if (!me.borrow(self)) return nullptr;
    using R = decltype(std::invoke(F, *me));
    if constexpr (std::is_void_v<R>) Py_RETURN_NONE;
    else return to_result(std::invoke(F, *me));
  }
};

template <class C, auto F>
struct TextEntry {
  static PyObject* show(PyObject* self) {
    SharedRef<C> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(std::invoke(F, *me));
  }
};

// ---- routine descriptions ----------------------------------------------------------------------

// What each typed routine takes and gives, as classes of the table: kept (in builds with the
// test seams) for the test that derives which classes can come to hold Python objects.
inline constexpr int kPlainValue = -1;  // no class: a plain value
inline constexpr int kAnyObject = -2;   // a Python object as it is

struct RoutineInfo {
  int owner;     // the class it is bound on, or kPlainValue for a module function
  const char* name;
  Recv receiver;
  int result;    // the class of what it gives, kAnyObject or kPlainValue
  std::vector<int> params;
};
// Every typed routine bound so far, in binding order.
const std::vector<RoutineInfo>& routines();
void record_routine(RoutineInfo info);

template <class T>
struct class_of : std::integral_constant<int, kPlainValue> {};
template <>
struct class_of<PyObject*> : std::integral_constant<int, kAnyObject> {};
template <class C>
struct class_of<Val<C>> : std::integral_constant<int, int(C::id)> {};
template <class C>
struct class_of<Obj<C>> : std::integral_constant<int, int(C::id)> {};
template <class C>
struct class_of<SharedRef<C>> : std::integral_constant<int, int(C::id)> {};
template <class C>
struct class_of<ExclusiveRef<C>> : std::integral_constant<int, int(C::id)> {};
template <class T>
struct class_of<std::optional<T>> : class_of<T> {};
template <class T>
struct class_of<std::vector<T>> : class_of<T> {};
template <class T, class E>
struct class_of<std::expected<T, E>> : class_of<T> {};
template <template <class, auto> class O, class T, auto V>
struct class_of<O<T, V>> : class_of<T> {};  // Or<T, default>

template <class L>
struct param_classes;
template <class... A>
struct param_classes<types<A...>> {
  static std::vector<int> get() { return {class_of<std::remove_cvref_t<A>>::value...}; }
};

template <class R, class L>
void describe(int owner, const char* name, Recv receiver) {
#ifdef NUVRO_TEST_SEAMS
  record_routine({owner, name, receiver, class_of<std::remove_cvref_t<R>>::value, param_classes<L>::get()});
#else
  (void)owner, (void)name, (void)receiver;
#endif
}

}  // namespace detail

// ---- the class builder ---------------------------------------------------------------------

// The members of class C as its define() declares them; raw TypeDef calls stay available for
// hand-written routines.
template <class C>
class ClassDef {
 public:
  using Names = std::initializer_list<const char*>;
  explicit ClassDef(TypeDef& raw) : raw_(raw) {}
  TypeDef& raw() { return raw_; }

  // The constructor text signature ("(a, b=None)", nullptr without constructor) and docstring.
  ClassDef& doc(const char* signature, const char* docstring) {
    raw_.doc(signature, docstring);
    return *this;
  }

  template <auto F>
  ClassDef& def(const char* name, Names positional, const char* doc = nullptr) {
    return def_<F>(name, positional, -1, {}, 0, doc);
  }
  template <auto F>
  ClassDef& def(const char* name, Names positional, int required, const char* doc = nullptr) {
    return def_<F>(name, positional, required, {}, 0, doc);
  }
  template <auto F>
  ClassDef& def(const char* name, Names positional, int required, Names keyword_only, const char* doc = nullptr) {
    return def_<F>(name, positional, required, keyword_only, 0, doc);
  }
  // Reached through the class or an instance alike; F takes no receiver.
  template <auto F>
  ClassDef& def_static(const char* name, Names positional, const char* doc = nullptr) {
    return def_<F, detail::NoClass>(name, positional, -1, {}, METH_STATIC, doc);
  }
  template <auto F>
  ClassDef& def_static(const char* name, Names positional, int required, const char* doc = nullptr) {
    return def_<F, detail::NoClass>(name, positional, required, {}, METH_STATIC, doc);
  }

  template <auto F>
  ClassDef& init(Names positional, int required = -1, Names keyword_only = {}) {
    using E = detail::InitEntry<C, F>;
    detail::store_params(E::Slot::params,
                         detail::make_params(C::name(), "__new__", positional, required, keyword_only,
                                             detail::arity<typename E::S::All>::value));
    detail::describe<Obj<C>, typename E::S::All>(int(C::id), "__new__", detail::Recv::None);
    raw_.slot(Py_tp_new, &entry::new_<&E::call>);
    return *this;
  }

  // A data member or const member function of the value, or a function of `const Value&`.
  template <auto M>
  ClassDef& field(const char* name, const char* doc = nullptr) {
    return getter<M>(name, doc);
  }
  template <auto F>
  ClassDef& getter(const char* name, const char* doc = nullptr) {
    raw_.getter(name, &entry::getter<&detail::GetterEntry<C, F>::get>, doc);
    return *this;
  }
  // __repr__ / __str__ from a text made of `const Value&`.
  template <auto F>
  ClassDef& repr() {
    raw_.slot(Py_tp_repr, &entry::unary<&detail::TextEntry<C, F>::show>);
    return *this;
  }
  template <auto F>
  ClassDef& str() {
    raw_.slot(Py_tp_str, &entry::unary<&detail::TextEntry<C, F>::show>);
    return *this;
  }

  // Hand-written routines and slots.
  ClassDef& method(const char* name, PyCFunction fn, int flags, const char* doc = nullptr) {
    raw_.method(name, fn, flags, doc);
    return *this;
  }
  ClassDef& method(const char* name, FastKwFn fn, const char* doc = nullptr) {
    raw_.method(name, fn, doc);
    return *this;
  }
  ClassDef& static_method(const char* name, PyCFunction fn, int flags, const char* doc = nullptr) {
    raw_.static_method(name, fn, flags, doc);
    return *this;
  }
  ClassDef& static_method(const char* name, FastKwFn fn, const char* doc = nullptr) {
    raw_.static_method(name, fn, doc);
    return *this;
  }
  ClassDef& getter(const char* name, ::getter fn, const char* doc = nullptr) {
    raw_.getter(name, fn, doc);
    return *this;
  }
  template <class F>
  ClassDef& slot(int number, F* fn) {
    raw_.slot(number, fn);
    return *this;
  }
  ClassDef& class_attr(const char* name, PyObject* (*make)()) {
    raw_.class_attr(name, make);
    return *this;
  }

 private:
  template <auto F, class Owner = C>
  ClassDef& def_(const char* name, Names positional, int required, Names keyword_only, int flags, const char* doc) {
    using E = detail::MethodEntry<Owner, F>;
    if constexpr (!std::is_same_v<Owner, detail::NoClass>)
      static_assert(E::M::recv != detail::Recv::None,
                    "a method's function takes the value first (const Value& or Value&); use def_static");
    detail::store_params(E::Slot::params, detail::make_params(C::name(), name, positional, required,
                                                              keyword_only, E::n));
    detail::describe<typename E::R, typename E::M::Params>(int(C::id), name, E::M::recv);
    raw_.method(E::def(name, flags, doc));
    return *this;
  }

  TypeDef& raw_;
};

// A module function (or test seam) entry: a static table row, bound to the module by add_functions.
template <auto F>
PyMethodDef function(const char* name, std::initializer_list<const char*> positional, const char* doc = nullptr) {
  using E = detail::MethodEntry<detail::NoClass, F>;
  detail::store_params(E::Slot::params, detail::make_params(nullptr, name, positional, -1, {}, E::n));
  detail::describe<typename E::R, typename E::M::Params>(detail::kPlainValue, name, detail::Recv::None);
  return E::def(name, 0, doc);
}
template <auto F>
PyMethodDef function(const char* name, std::initializer_list<const char*> positional, int required,
                     std::initializer_list<const char*> keyword_only = {}, const char* doc = nullptr) {
  using E = detail::MethodEntry<detail::NoClass, F>;
  detail::store_params(E::Slot::params, detail::make_params(nullptr, name, positional, required, keyword_only, E::n));
  detail::describe<typename E::R, typename E::M::Params>(detail::kPlainValue, name, detail::Recv::None);
  return E::def(name, 0, doc);
}

}  // namespace nuvro::py
