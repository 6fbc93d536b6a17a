#pragma once
// Calls from Python: binding arguments to parameters, converting them, and the entry points that
// keep C++ exceptions out of the interpreter.
//
// A routine with parameters has one static description and runs in three steps: bind, borrow the
// receiver, convert each argument in parameter order. The first failure is raised; the holders
// already filled release their borrows as the routine returns.
//
//   static constexpr Params kConsume{"TokenBudget", "consume", {"n"}};
//   // or: Params{"TokenBudget.consume()", {"n"}}; Params{nullptr, "namespaced_memory", {...}}
//
//   PyObject* consume(PyObject* self, CallArgs call) {
//     BoundArgs a;
//     if (!bind(kConsume, call, a)) return nullptr;        // TypeError in the binding forms
//     ExclusiveRef<TokenBudgetClass> me;
//     if (!me.borrow(self)) return nullptr;                // receiver errors go out unchanged
//     std::uint32_t n;
//     if (!extract(a[0], "n", n)) return nullptr;          // "argument 'n': ..." for TypeErrors
//     ...
//   }
//   t.method("consume", entry::fastcall<&consume>, "consume($self, n)\n--\n\n");
//
// Params{cls, fn, positional, required, keyword_only}: positional-or-keyword names in order, the
// number of them that are required (all by default), then keyword-only names (never required).
// Display names in errors are "Class.fn()" or, without a class, "fn()".
//
// Entry shapes (each runs the body inside guard, so a C++ exception becomes the panic exception):
//   entry::fastcall<f>   PyObject* f(PyObject* self, CallArgs)       METH_FASTCALL | METH_KEYWORDS
//   entry::new_<f>       PyObject* f(PyTypeObject* type, CallArgs)   Py_tp_new (tuple + dict)
//   entry::noargs<f>     PyObject* f(PyObject* self)                 METH_NOARGS (self is null for
//                                                                    static methods)
//   entry::getter<f>     PyObject* f(PyObject* self)                 getset reading routine
//   entry::unary<f>      PyObject* f(PyObject* self)                 Py_tp_repr, Py_tp_str, ...
//   entry::one_arg<f>    PyObject* f(PyObject* self, PyObject* arg)  METH_O
//
// A module function with parameters is one table entry (add it with add_functions, pyclass.hpp):
//   PyMethodDef g_functions[] = {fastcall_def<&assemble>("assemble", "assemble(fragments, budget)\n--\n\n")};
//
// extract(a[i], "name", out) converts one bound argument. An empty slot (an optional parameter the
// call left out) leaves `out` as it is, so initialise it with the default first. Conversions:
//   std::string            a str (or subclass), else "'int' object cannot be converted to 'PyString'"
//   bool                   True or False only ('PyBool')
//   u8 u16 u32 u64, i16 i32 i64
//                          through __index__ (bool accepted, float refused by CPython's own text);
//                          outside a narrower field: OverflowError "out of range integral type
//                          conversion attempted" (not put in argument form)
//   float, double          Python's float conversion
//   std::filesystem::path  str or os.PathLike, through os.fspath
//   std::optional<T>       None gives no value
//   std::vector<T>         any sequence but str ("Can't extract `str` to `Vec`"); a non-sequence
//                          gives the mismatch text with 'Sequence'; items converted in order
//   DictArg, BytesArg      a dict ('PyDict'), a bytes object ('PyBytes')
//   SharedRef<C>, ExclusiveRef<C>
//                          borrow the argument for the call (borrow.hpp)
// Class values taken by copy (or new shared handle): extract_arg<C>, extract_arg_or_default<C>,
// extract_list<C>. Only an error whose type is exactly TypeError gets the "argument 'x': " prefix
// (its __cause__ kept); any other error passes unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/panic.hpp"

namespace nuvro::py {

// ---- parameter descriptions and binding ----------------------------------------------------

inline constexpr std::size_t kMaxParams = 24;

struct Params {
  // "Class.fn()" display text given whole.
  consteval Params(const char* display_text, std::initializer_list<const char*> positional = {},
                   int required_count = -1, std::initializer_list<const char*> keyword_only = {})
      : display(display_text) {
    fill(positional, required_count, keyword_only);
  }
  // Class name (nullptr for a module function) and function name.
  consteval Params(const char* class_name, const char* function,
                   std::initializer_list<const char*> positional = {}, int required_count = -1,
                   std::initializer_list<const char*> keyword_only = {})
      : cls(class_name), fn(function) {
    fill(positional, required_count, keyword_only);
  }

  const char* display = nullptr;
  const char* cls = nullptr;
  const char* fn = nullptr;
  const char* names[kMaxParams] = {};  // positional, then keyword-only
  std::uint8_t n_positional = 0;
  std::uint8_t n_required = 0;
  std::uint8_t n_keyword_only = 0;

  std::size_t size() const { return std::size_t(n_positional) + n_keyword_only; }
  // "Class.fn()" or "fn()".
  std::string display_name() const;

  // The same description made at run time (the typed layer builds one per bound routine).
  static Params at_run_time(const char* class_name, const char* function,
                            std::initializer_list<const char*> positional, int required_count,
                            std::initializer_list<const char*> keyword_only) {
    Params p;
    p.cls = class_name;
    p.fn = function;
    p.fill(positional, required_count, keyword_only);
    return p;
  }

 private:
  constexpr Params() = default;
  constexpr void fill(std::initializer_list<const char*> positional, int required_count,
                      std::initializer_list<const char*> keyword_only) {
    if (positional.size() + keyword_only.size() > kMaxParams) throw "too many parameters";
    std::size_t i = 0;
    for (const char* n : positional) names[i++] = n;
    for (const char* n : keyword_only) names[i++] = n;
    n_positional = std::uint8_t(positional.size());
    n_keyword_only = std::uint8_t(keyword_only.size());
    if (required_count < 0) required_count = int(positional.size());
    if (std::size_t(required_count) > positional.size()) throw "more required than positional parameters";
    n_required = std::uint8_t(required_count);
  }
};

// The arguments of one call as CPython hands them over: an array of positional arguments and
// either keyword names (fast call; their values follow the positional ones) or a dict.
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;  // tuple of str, or nullptr
  PyObject* kwargs = nullptr;   // dict, or nullptr

  static CallArgs fast(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return {args, PyVectorcall_NARGS(nargsf), kwnames, nullptr};
  }
  static CallArgs tuple_dict(PyObject* args, PyObject* kwargs) {
    return {args ? PySequence_Fast_ITEMS(args) : nullptr, args ? PyTuple_GET_SIZE(args) : 0, nullptr, kwargs};
  }
};

// One slot per parameter (positional first, then keyword-only): a borrowed reference to the
// argument, or nullptr when the call left an optional parameter out.
class BoundArgs {
 public:
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  bool has(std::size_t i) const { return slots_[i] != nullptr; }

 private:
  friend bool bind(const Params&, const CallArgs&, BoundArgs&);
  PyObject* slots_[kMaxParams] = {};
};

// Binds the call's arguments to `p`; false with a TypeError set:
//   "X.f() takes 1 positional arguments but 2 were given" (too many, checked before keywords)
//   "X.f() takes from 1 to 3 positional arguments but 4 were given"
//   "X.f() got multiple values for argument 'a'"
//   "X.f() got an unexpected keyword argument 'a'"
//   "X.f() missing 2 required positional arguments: 'a' and 'b'"
bool bind(const Params& p, const CallArgs& call, BoundArgs& out);

// ---- entry points ------------------------------------------------------------------------------

namespace entry {

template <PyObject* (*F)(PyObject*, CallArgs)>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> PyObject* { return F(self, CallArgs::fast(args, nargsf, kwnames)); });
}

template <PyObject* (*F)(PyTypeObject*, CallArgs)>
PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* { return F(type, CallArgs::tuple_dict(args, kwargs)); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* noargs(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* { return F(self); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return F(self); });
}

template <PyObject* (*F)(PyObject*)>
PyObject* unary(PyObject* self) {
  return guard([&]() -> PyObject* { return F(self); });
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* one_arg(PyObject* self, PyObject* arg) {
  return guard([&]() -> PyObject* { return F(self, arg); });
}

}  // namespace entry

// The method-table entry of a body with parameters: entry::fastcall<F>, METH_FASTCALL | METH_KEYWORDS.
template <PyObject* (*F)(PyObject*, CallArgs)>
PyMethodDef fastcall_def(const char* name, const char* doc = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::fastcall<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- conversion errors ---------------------------------------------------------------------

// Puts the current error in argument form: an error whose type is exactly TypeError becomes
// TypeError("argument '<name>': " + str(error)) with the old error's __cause__; anything else
// stays as it is.
void argument_error(const char* name);

// ---- plain conversions (no argument form; false with the error set) ---------------------------

// A dict argument, borrowed for the call.
struct DictArg {
  PyObject* dict = nullptr;
};
// The contents of a bytes object (or subclass).
struct BytesArg {
  std::string data;
};

bool convert(PyObject* o, std::string& out);
bool convert(PyObject* o, bool& out);
bool convert(PyObject* o, std::uint8_t& out);
bool convert(PyObject* o, std::uint16_t& out);
bool convert(PyObject* o, std::uint32_t& out);
bool convert(PyObject* o, std::uint64_t& out);
bool convert(PyObject* o, std::int16_t& out);
bool convert(PyObject* o, std::int32_t& out);
bool convert(PyObject* o, std::int64_t& out);
bool convert(PyObject* o, double& out);
bool convert(PyObject* o, float& out);
bool convert(PyObject* o, std::filesystem::path& out);
bool convert(PyObject* o, DictArg& out);
bool convert(PyObject* o, BytesArg& out);
template <class T>
bool convert(PyObject* o, std::optional<T>& out);
template <class T>
bool convert(PyObject* o, std::vector<T>& out);

namespace detail {
// The checks before a list is built: a str is refused, a non-sequence gives the 'Sequence'
// mismatch. `size_hint` gets the reported length (0 when it cannot be had).
bool check_list_argument(PyObject* o, Py_ssize_t& size_hint);

// Converts each item of the sequence `o` with `item(PyObject*, T&)`; on failure `out` is unchanged.
template <class T, class F>
bool convert_sequence(PyObject* o, std::vector<T>& out, F&& item) {
  Py_ssize_t hint = 0;
  if (!check_list_argument(o, hint)) return false;
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  std::vector<T> values;
  values.reserve(std::size_t(hint));
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    T v{};
    if (!item(x.get(), v)) return false;
    values.push_back(std::move(v));
  }
  if (PyErr_Occurred()) return false;
  out = std::move(values);
  return true;
}
}  // namespace detail

template <class T>
bool convert(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!convert(o, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool convert(PyObject* o, std::vector<T>& out) {
  return detail::convert_sequence(o, out, [](PyObject* item, T& v) { return convert(item, v); });
}

// ---- extraction of bound arguments ---------------------------------------------------------

// Converts a bound argument; an empty slot leaves `out` unchanged.
template <class T>
bool extract(PyObject* o, const char* name, T& out) {
  if (!o || convert(o, out)) return true;
  argument_error(name);
  return false;
}

// Borrows a class-typed argument for the call.
template <class C>
bool extract(PyObject* o, const char* name, SharedRef<C>& holder) {
  if (!o || holder.borrow(o)) return true;
  argument_error(name);
  return false;
}
template <class C>
bool extract(PyObject* o, const char* name, ExclusiveRef<C>& holder) {
  if (!o || holder.borrow(o)) return true;
  argument_error(name);
  return false;
}
// As above, for an optional class-typed argument: an empty slot or None leaves the holder empty.
template <class H>
bool extract_or_none(PyObject* o, const char* name, H& holder) {
  if (!o || o == Py_None) return true;
  return extract(o, name, holder);
}

// A class-typed argument taken by value: a copy of the engine value (or a new shared handle).
template <class C>
bool extract_arg(PyObject* o, const char* name, typename C::Value& out) {
  if (!o || extract_clone<C>(o, out)) return true;
  argument_error(name);
  return false;
}
// Optional form: an empty slot leaves `out` unchanged, None gives no value.
template <class C>
bool extract_arg_or_default(PyObject* o, const char* name, std::optional<typename C::Value>& out) {
  if (!o) return true;
  if (o == Py_None) {
    out.reset();
    return true;
  }
  typename C::Value v;
  if (!extract_arg<C>(o, name, v)) return false;
  out = std::move(v);
  return true;
}
// A list of class values, each copied as extract_clone does; errors name the list parameter.
template <class C>
bool extract_list(PyObject* o, const char* name, std::vector<typename C::Value>& out) {
  if (!o) return true;
  if (detail::convert_sequence(o, out, [](PyObject* item, typename C::Value& v) {
        return extract_clone<C>(item, v);
      }))
    return true;
  argument_error(name);
  return false;
}

}  // namespace nuvro::py
