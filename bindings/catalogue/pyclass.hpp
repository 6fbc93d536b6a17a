#pragma once
// Python classes of the module. Each class is one C++ struct deriving from
// PyClass<Self, ClassId::x, Value>; its instances hold a Value (and, unless the class is frozen,
// a borrow counter). The type object is built once from the class table (name, module, doc
// text) plus what Self::define(TypeDef&) adds: methods, getters, slots, class attributes.
//
//   struct AgentIdClass : PyClass<AgentIdClass, ClassId::core_AgentId, core::AgentId> {
//     static void define(TypeDef& t);                 // optional: members and slots
//     static Py_hash_t hash(const core::AgentId&);    // required with F_HASH
//   };
//   add_class<AgentIdClass>(module);                  // in the submodule's registration
//   PyObject* o = AgentIdClass::wrap(std::move(id));  // engine value -> new instance
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/class_table.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Borrow counter values: 0 free, n shared borrows, all ones one exclusive borrow.
inline constexpr std::uint64_t kExclusiveBorrow = ~std::uint64_t(0);

// A method taking positional arguments as an array and keyword names as a tuple
// (METH_FASTCALL | METH_KEYWORDS); see bindings/catalogue/args.hpp for binding them.
using FastKwFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

struct ClassAttr {
  const char* name;
  PyObject* (*make)();  // new reference, or nullptr with an error set
};

// The members and slots of one class, gathered before its type object is built.
class TypeDef {
 public:
  explicit TypeDef(ClassId id) : id_(id) {}
  ClassId id() const { return id_; }
  const ClassSpec& spec() const { return class_spec(id_); }

  TypeDef& method(const char* name, PyCFunction fn, int flags, const char* doc = nullptr) {
    methods_.push_back({name, fn, flags, doc});
    return *this;
  }
  TypeDef& method(const PyMethodDef& def) {
    methods_.push_back(def);
    return *this;
  }
  TypeDef& static_method(const char* name, PyCFunction fn, int flags, const char* doc = nullptr) {
    return method(name, fn, flags | METH_STATIC, doc);
  }
  // Methods with parameters: bound by the argument binder (METH_FASTCALL | METH_KEYWORDS).
  // `doc` normally starts with the text signature, e.g. "consume($self, n)\n--\n\n".
  TypeDef& method(const char* name, FastKwFn fn, const char* doc = nullptr) {
    return method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                  METH_FASTCALL | METH_KEYWORDS, doc);
  }
  TypeDef& static_method(const char* name, FastKwFn fn, const char* doc = nullptr) {
    return method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                  METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc);
  }
  TypeDef& getter(const char* name, ::getter fn, const char* doc = nullptr) {
    getsets_.push_back({name, fn, nullptr, doc, nullptr});
    return *this;
  }
  // A later slot of the same number replaces an earlier one.
  TypeDef& slot(int number, void* fn) {
    for (auto& s : slots_)
      if (s.slot == number) { s.pfunc = fn; return *this; }
    slots_.push_back({number, fn});
    return *this;
  }
  template <class F>
  TypeDef& slot(int number, F* fn) { return slot(number, reinterpret_cast<void*>(fn)); }
  TypeDef& class_attr(const char* name, PyObject* (*make)()) {
    attrs_.push_back({name, make});
    return *this;
  }
  // The constructor's text signature (nullptr: no constructor text) and the class docstring.
  TypeDef& doc(const char* signature, const char* docstring) {
    signature_ = signature;
    doc_ = docstring;
    has_doc_ = true;
    return *this;
  }
  bool has_slot(int number) const {
    for (auto& s : slots_) if (s.slot == number) return true;
    return false;
  }

 private:
  friend struct TypeBuilder;
  ClassId id_;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<ClassAttr> attrs_;
  const char* signature_ = nullptr;
  const char* doc_ = "";
  bool has_doc_ = false;
};

// How instances of a class are laid out and destroyed.
struct TypeLayout {
  Py_ssize_t basic_size;
  destructor dealloc;
  void (*define)(TypeDef&);
  bool placeholder = false;  // a class not bound yet (placeholders.def)
};

// The class's type object, building it (and then its class attributes) on first use.
// try_type_object: nullptr with a RuntimeError set on failure. type_object: a failure is printed
// and the call panics with "failed to create type object for <Name>".
PyTypeObject* try_type_object(ClassId id, const TypeLayout& layout);
PyTypeObject* type_object(ClassId id, const TypeLayout& layout);
// The type object if it was built already, else nullptr.
PyTypeObject* built_type_object(ClassId id);

// Appends `name` to the module's __all__ (created when missing) and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* obj);
int add_to_module(PyObject* module, const char* name, PyObject* obj);
// Adds the function `def` describes (a static table entry) to the module like add_to_module,
// bound to the module and reporting the module's name as __module__.
int add_function(PyObject* module, PyMethodDef* def);
// Each entry of `defs` in order, stopping at the first failure.
int add_functions(PyObject* module, std::span<PyMethodDef> defs);
// Classes not bound yet (bindings/catalogue/placeholders.def). A placeholder type carries its name,
// module, catalogued texts and generated slots, and has no constructor.
bool is_placeholder(ClassId id);
// Adds the placeholder class `id` (a RuntimeError when it has no placeholder row).
int add_placeholder_class(PyObject* module, ClassId id);
// Adds the placeholder classes among those the registration step `step` adds, in table order.
int add_placeholder_classes(PyObject* module, const char* step);

// "'<qualname of type(obj)>' object cannot be converted to '<expected>'".
PyObject* raise_type_mismatch(PyObject* obj, const char* expected);

template <class V, bool Frozen>
struct Instance {
  PyObject ob_base;
  V value;
};
template <class V>
struct Instance<V, false> {
  PyObject ob_base;
  V value;
  std::uint64_t borrow;
};

namespace detail {
PyObject* alloc_instance(PyTypeObject* tp);  // MemoryError on failure
void free_instance(PyObject* o);
PyObject* not_implemented();
}  // namespace detail

template <class Self, ClassId Id, class V>
struct PyClass {
  static constexpr ClassId id = Id;
  static constexpr bool frozen = class_spec(Id).has(F_FROZEN);
  using Value = V;
  using Object = Instance<V, frozen>;

  static const ClassSpec& spec() { return class_spec(Id); }
  static constexpr const char* name() { return class_spec(Id).name; }

  static PyTypeObject* try_type_object() { return py::try_type_object(Id, layout()); }
  static PyTypeObject* type_object() { return py::type_object(Id, layout()); }
  static bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, type_object()); }

  static Object* cast(PyObject* o) { return reinterpret_cast<Object*>(o); }
  // The engine value of an instance. Borrow-checked access goes through the borrowing helpers.
  static V& value(PyObject* o) { return cast(o)->value; }

  // New instance of `tp` holding `v`; nullptr with MemoryError when it cannot be allocated.
  static PyObject* create(PyTypeObject* tp, V v) {
    PyObject* o = detail::alloc_instance(tp);
    if (!o) return nullptr;
    new (&cast(o)->value) V(std::move(v));
    if constexpr (!frozen) cast(o)->borrow = 0;
    return o;
  }
  // The engine value as a new instance of this class (MemoryError when it cannot be allocated).
  static PyObject* wrap(V v) { return create(type_object(), std::move(v)); }
  // None for an absent value, else wrap(*v).
  static PyObject* wrap_optional(std::optional<V> v) {
    if (!v) Py_RETURN_NONE;
    return wrap(std::move(*v));
  }
  // A new list holding one new instance per value, in order.
  static PyObject* wrap_list(std::vector<V> vs) {
    PyTypeObject* tp = type_object();
    Ref list = Ref::steal(PyList_New(Py_ssize_t(vs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      PyObject* o = create(tp, std::move(vs[i]));
      if (!o) return nullptr;
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), o);
    }
    return list.release();
  }

  static const TypeLayout& layout() {
    static const TypeLayout l{Py_ssize_t(sizeof(Object)), &dealloc, &define_all};
    return l;
  }

 private:
  static constexpr bool gc = class_spec(Id).has(F_GC);

  static void dealloc(PyObject* o) {
    if constexpr (gc) PyObject_GC_UnTrack(o);
    cast(o)->value.~V();
    detail::free_instance(o);
  }

  // The collector's view: the type (a heap type) and what Self::traverse visits in the value.
  // An exclusively borrowed value is being changed by the running call, which holds the object.
  static int traverse_slot(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    if constexpr (!frozen)
      if (cast(o)->borrow == kExclusiveBorrow) return 0;
    return Self::traverse(cast(o)->value, visit, arg);
  }

  // Breaking a cycle: the value is replaced by an empty one and the old one dropped, which lets
  // go of the Python objects it held.
  static int clear_slot(PyObject* o) {
    if constexpr (!frozen)
      if (cast(o)->borrow != 0) return 0;
    V old = std::exchange(cast(o)->value, V{});
    return 0;
  }

  static PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    return guard([&]() -> PyObject* {
      PyTypeObject* tp = type_object();
      if (!PyObject_TypeCheck(a, tp) || !PyObject_TypeCheck(b, tp)) return detail::not_implemented();
      if (op != Py_EQ && op != Py_NE) return detail::not_implemented();
      if constexpr (!frozen) {
        // An exclusively borrowed side cannot be read: let Python fall back.
        if (cast(a)->borrow == kExclusiveBorrow || cast(b)->borrow == kExclusiveBorrow)
          return detail::not_implemented();
      }
      bool eq = cast(a)->value == cast(b)->value;
      return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    });
  }

  static Py_hash_t hash(PyObject* o) {
    return guard([&]() -> Py_hash_t {
      Py_hash_t h = Self::hash(cast(o)->value);
      return h == -1 ? -2 : h;
    });
  }

  static PyObject* to_int(PyObject* o) {
    return guard([&]() -> PyObject* { return PyLong_FromLong(long(Self::to_int(cast(o)->value))); });
  }

  static void define_all(TypeDef& t) {
    constexpr const ClassSpec& s = class_spec(Id);
    if constexpr (s.has(F_EQ)) t.slot(Py_tp_richcompare, &PyClass::richcompare);
    if constexpr (s.has(F_HASH)) t.slot(Py_tp_hash, &PyClass::hash);
    if constexpr (s.has(F_ENUM)) t.slot(Py_nb_int, &PyClass::to_int);
    if constexpr (gc) {
      t.slot(Py_tp_traverse, &PyClass::traverse_slot);
      t.slot(Py_tp_clear, &PyClass::clear_slot);
    }
    if constexpr (requires { Self::define(t); }) Self::define(t);
  }
};

// Adds the class to a submodule (building its type object on first use).
template <class C>
int add_class(PyObject* module) {
  PyTypeObject* tp = C::try_type_object();
  if (!tp) return -1;
  return add_to_module(module, C::name(), reinterpret_cast<PyObject*>(tp));
}

}  // namespace nuvro::py
