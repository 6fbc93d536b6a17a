// Building each class's type object once, filling its class attributes, and adding classes
// and other members to submodules.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/pyclass.hpp"

namespace nuvro::py {

// Turns a class id and its layout into one Python heap type, kept in a per-class cell.
// try_type_object works in two stages: create_type_object gathers the definition into a
// PyType_Spec, then fill_class_dict makes and stores the class attributes. Making an attribute can
// call back into the same class or let another thread run, so the cell is checked again before
// results are stored. The add_to_module functions publish the finished types and functions, while
// alloc_instance and free_instance handle the memory of instances.
struct TypeBuilder {
  static std::vector<PyType_Slot>& slots(TypeDef& d) { return d.slots_; }
  static std::vector<PyMethodDef>& methods(TypeDef& d) { return d.methods_; }
  static std::vector<PyGetSetDef>& getsets(TypeDef& d) { return d.getsets_; }
  static std::vector<ClassAttr>& attrs(TypeDef& d) { return d.attrs_; }
  static bool has_doc(const TypeDef& d) { return d.has_doc_; }
  static const char* signature(const TypeDef& d) { return d.signature_; }
  static const char* docstring(const TypeDef& d) { return d.doc_; }
};

namespace {

// The type is stored before dict_filled becomes true, so a non-null type alone does not mean that
// its attributes are present.
struct TypeCell {
  PyTypeObject* type = nullptr;
  bool dict_filled = false;
  // Threads currently making this class's attributes; a thread that finds its own id here is in a
  // nested call.
  std::vector<std::thread::id> filling;
  // What the type object points into (names, doc, method and getter tables) lives here forever.
  std::unique_ptr<TypeDef> def;
};

TypeCell g_cells[kClassCount];
std::string* g_docs[kClassCount];  // doc cells, filled once

// Raises `type(text)` with the current error as its __cause__.
void raise_chained(PyObject* type, const std::string& text) {
  PyObject *et, *ev, *tb;
  // Fetching also clears the error, so the calls below run with none pending.
  PyErr_Fetch(&et, &ev, &tb);
  PyErr_NormalizeException(&et, &ev, &tb);
  if (ev && tb) PyException_SetTraceback(ev, tb);
  Py_XDECREF(et);
  Py_XDECREF(tb);
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  PyObject* exc = msg ? PyObject_CallOneArg(type, msg) : nullptr;
  Py_XDECREF(msg);
  // If the new exception cannot be made, the error from that failure stays set and the earlier one
  // is dropped.
  if (!exc) { Py_XDECREF(ev); return; }
  if (ev) PyException_SetCause(exc, ev);  // steals ev
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
}

// The finished doc text: the docstring, or "Name(sig)\n--\n\n" + docstring, as define() gave them.
const std::string* class_doc(ClassId id, const TypeDef& def) {
  std::string*& cell = g_docs[size_t(id)];
  // A build retried after a failure reuses the text of the first attempt.
  if (cell) return cell;
  const ClassSpec& s = class_spec(id);
  const char* signature = TypeBuilder::signature(def);
  const char* docstring = TypeBuilder::docstring(def);
  std::string text;
  // For TokenBudget with "(total)" the text starts with "TokenBudget(total)", a line of two dashes
  // and an empty line. CPython serves that head as __text_signature__ and the rest as __doc__.
  if (signature) text = fmt::format("{}{}\n--\n\n{}", s.name, signature, docstring ? docstring : "");
  else text = docstring ? docstring : "";
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
    return nullptr;
  }
  if (!cell) cell = new std::string(std::move(text));
  return cell;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

// Builds the type object from the table and the class's definition; nullptr with an error set.
PyTypeObject* create_type_object(ClassId id, const TypeLayout& layout, TypeCell& cell) {
  const ClassSpec& s = class_spec(id);
  // Catches a class that gained a real binding while its placeholder row was left in place.
  if (!layout.placeholder && is_placeholder(id)) {
    PyErr_Format(PyExc_RuntimeError, "%s is bound and still listed in placeholders.def", s.name);
    return nullptr;
  }
  auto def = std::make_unique<TypeDef>(id);
  layout.define(*def);
  const std::string* doc = class_doc(id, *def);
  if (!doc) return nullptr;

  std::vector<PyType_Slot> slots;
  if (!doc->empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
  for (const auto& sl : TypeBuilder::slots(*def)) {
    // TypeDef::slot already keeps slot numbers unique, so a match here means the definition set
    // Py_tp_doc itself, and that text wins.
    auto it = std::find_if(slots.begin(), slots.end(), [&](auto& x) { return x.slot == sl.slot; });
    if (it != slots.end()) it->pfunc = sl.pfunc;
    else slots.push_back(sl);
  }
  auto& methods = TypeBuilder::methods(*def);
  if (!methods.empty()) {
    // The end marker goes in before data() is taken, because push_back may move the array.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods.data()});
  }
  auto& getsets = TypeBuilder::getsets(*def);
  if (!getsets.empty()) {
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getsets.data()});
  }
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  // Without this slot the type would inherit object's __new__, which could give Python an instance
  // whose C++ value was never constructed.
  if (!def->has_slot(Py_tp_new)) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(layout.dealloc)});
  slots.push_back({0, nullptr});

  // tp_name points into the spec's name and the type's tables into def: both live for the process.
  auto* full_name = new std::string(std::string("nuvro_agents._native.") + s.submodule + "." + s.name);
  // The default flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass these types.
  // PyClass tests the same F_GC bit when it adds the traverse and clear slots and untracks in
  // dealloc.
  unsigned flags = Py_TPFLAGS_DEFAULT | (s.has(F_GC) ? Py_TPFLAGS_HAVE_GC : 0);
  PyType_Spec spec{full_name->c_str(), int(layout.basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    delete full_name;
    return nullptr;
  }
  // Moving the unique_ptr leaves the TypeDef at its address, so the table pointers inside the type
  // stay valid.
  if (!cell.def) cell.def = std::move(def);
  else def.release();  // a concurrent build won the cell; this type still points into def
  return reinterpret_cast<PyTypeObject*>(type);
}

// Sets the class attributes once; re-entrant calls from the same thread return at once.
bool fill_class_dict(ClassId id, TypeCell& cell) {
  const ClassSpec& s = class_spec(id);
  const auto me = std::this_thread::get_id();
  // A maker that wraps an instance of its own class asks for the type again and arrives here.
  // Returning true hands it the type with its attributes still missing; otherwise the two calls
  // would recurse without end.
  if (std::find(cell.filling.begin(), cell.filling.end(), me) != cell.filling.end()) return true;
  cell.filling.push_back(me);
  auto leave = [&] { std::erase(cell.filling, me); };

  // Every value is made before the first is stored, so a failing maker leaves the type untouched
  // and a later call starts over.
  std::vector<std::pair<const char*, Ref>> values;
  for (const auto& a : TypeBuilder::attrs(*cell.def)) {
    Ref v = Ref::steal(a.make());
    if (!v) {
      leave();
      raise_chained(PyExc_RuntimeError,
                    fmt::format("An error occurred while initializing `{}.{}`", s.name, a.name));
      return false;
    }
    values.emplace_back(a.name, std::move(v));
  }
  // Another thread may have finished while the makers ran; its attributes stay and these values
  // are released.
  if (cell.dict_filled) { leave(); return true; }
  for (auto& [name, v] : values) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(cell.type), name, v.get()) < 0) {
      cell.filling.clear();
      raise_chained(PyExc_RuntimeError,
                    fmt::format("An error occurred while initializing `{}.__dict__`", s.name));
      return false;
    }
  }
  cell.filling.clear();
  cell.dict_filled = true;
  return true;
}

}  // namespace

// Looks at the type only, so it can return one whose attributes are still being filled.
PyTypeObject* built_type_object(ClassId id) { return g_cells[size_t(id)].type; }

PyTypeObject* try_type_object(ClassId id, const TypeLayout& layout) {
  TypeCell& cell = g_cells[size_t(id)];
  if (cell.type && cell.dict_filled) return cell.type;
  bool ok = true;
  // A type whose attribute stage failed stays in its cell, so the next call goes straight to
  // filling.
  if (!cell.type) {
    PyTypeObject* t = create_type_object(id, layout, cell);
    if (!t) ok = false;
    else if (cell.type) Py_DECREF(t);  // first stored wins
    else cell.type = t;
  }
  if (ok) ok = fill_class_dict(id, cell);
  if (ok) return cell.type;
  // The causes nest: a failing maker's own error sits under the attribute's RuntimeError, which
  // sits under this one naming the class.
  raise_chained(PyExc_RuntimeError,
                fmt::format("An error occurred while initializing class {}", class_spec(id).name));
  return nullptr;
}

PyTypeObject* type_object(ClassId id, const TypeLayout& layout) {
  PyTypeObject* t = try_type_object(id, layout);
  if (t) return t;
  // Printing also clears the Python error, so the panic leaves none pending; the 0 keeps
  // sys.last_value and its companions unset.
  PyErr_PrintEx(0);
  throw Panic(fmt::format("failed to create type object for {}", class_spec(id).name));
}

int add_to_module(PyObject* module, PyObject* name, PyObject* obj) {
  static PyObject* all_name = PyUnicode_InternFromString("__all__");
  // A plain module's namespace is its dict: a first member finds no `__all__` there without an
  // AttributeError raised and cleared on the way.
  Ref all;
  if (PyModule_CheckExact(module)) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), all_name);
    if (!found && PyErr_Occurred()) return -1;
    // The dict lookup gives a borrowed reference, so a new one is taken for Ref to release.
    all = Ref::steal(Py_XNewRef(found));
  } else {
    all = Ref::steal(PyObject_GetAttr(module, all_name));
    if (!all && !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  }
  if (!all) {
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "PyList");
    return -1;
  }
  // There is no search for the name first: adding it twice lists it twice, while the attribute
  // holds the last object.
  if (PyList_Append(all.get(), name) < 0) {
    Ref desc;
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    std::string what = "unknown error";
    if (ev) {
      Ref s = Ref::steal(PyObject_Str(ev));
      // The UTF-8 buffer belongs to s, so the text is copied before s goes away.
      if (s) if (const char* c = PyUnicode_AsUTF8(s.get())) what = c;
    }
    Py_XDECREF(et); Py_XDECREF(ev); Py_XDECREF(tb);
    PyErr_Clear();
    throw Panic("could not append __name__ to __all__: " + what);
  }
  return PyObject_SetAttr(module, name, obj);
}

int add_to_module(PyObject* module, const char* name, PyObject* obj) {
  // Interned here, as the attribute store would intern it anyway.
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) {
    PyErr_Print();
    throw Panic("Python API call failed");
  }
  return add_to_module(module, n.get(), obj);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  // The function object keeps the def pointer, not a copy, so the entry must outlive it.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  return add_to_module(module, def->ml_name, fn.get());
}

int add_functions(PyObject* module, std::span<PyMethodDef> defs) {
  // Taken by reference because add_function passes the address on; a loop copy would leave it
  // dangling.
  for (PyMethodDef& def : defs)
    if (add_function(module, &def) < 0) return -1;
  return 0;
}

PyObject* raise_type_mismatch(PyObject* obj, const char* expected) {
  Ref qual = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  // The text belongs to qual, which therefore has to live until the message is formatted.
  const char* name = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
  if (!name) {
    PyErr_Clear();  // the failed lookup is not the error being reported
    name = "<failed to extract type name>";
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name, expected);
  return nullptr;
}

namespace detail {

PyObject* alloc_instance(PyTypeObject* tp) {
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  PyObject* o = alloc(tp, 0);
  // Covers an allocator that returns null without setting an error.
  if (!o && !PyErr_Occurred()) PyErr_NoMemory();
  return o;
}

void free_instance(PyObject* o) {
  // The type is read first because the object is gone after f(o).
  PyTypeObject* tp = Py_TYPE(o);
  freefunc f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  f(o);
  Py_DECREF(tp);  // instances of heap types own a reference to their type
}

PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

}  // namespace detail

}  // namespace nuvro::py
