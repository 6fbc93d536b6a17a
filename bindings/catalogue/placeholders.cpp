// Classes whose engine side is not bound yet: the texts of placeholders.def and the type shape
// their flags give. No instances can exist, so the generated comparison and hash only need to be
// present for the type's shape.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/catalogue/pyclass.hpp"

namespace nuvro::py {
namespace {

// Turns the rows of placeholders.def into a compile-time table indexed by class id, and builds
// types from it through the same try_type_object path the bound classes use. A registration step
// calls add_placeholder_classes, which picks the listed ids whose table step matches and adds each
// to the module. While a type is being built, define_placeholder supplies its texts and slots from
// the table.
struct PlaceholderTexts {
  bool listed = false;
  const char* signature = nullptr;
  const char* doc = "";
};

constexpr auto kTexts = [] {
  std::array<PlaceholderTexts, kClassCount> t{};
#define NUVRO_PLACEHOLDER(ident, sig, doc) t[std::size_t(ClassId::ident)] = {true, sig, doc};
#include "bindings/catalogue/placeholders.def"
#undef NUVRO_PLACEHOLDER
  return t;
}();

struct Unbuilt {};

void placeholder_dealloc(PyObject* o) { detail::free_instance(o); }

PyObject* placeholder_richcompare(PyObject*, PyObject*, int) { Py_RETURN_NOTIMPLEMENTED; }
// The shift clears the top four bits, so the result cannot be -1, which Python reads as an error.
// For example, 0x7f20 gives 0x7f2, then 0x7f3.
Py_hash_t placeholder_hash(PyObject* o) { return Py_hash_t(reinterpret_cast<std::uintptr_t>(o) >> 4) | 1; }

void define_placeholder(TypeDef& t) {
  const PlaceholderTexts& texts = kTexts[std::size_t(t.id())];
  t.doc(texts.signature, texts.doc);
  const ClassSpec& s = t.spec();
  if (s.has(F_EQ)) t.slot(Py_tp_richcompare, &placeholder_richcompare);
  if (s.has(F_HASH)) t.slot(Py_tp_hash, &placeholder_hash);
}

const TypeLayout& placeholder_layout(ClassId id) {
  // The last field marks the layout as a placeholder, without which create_type_object would
  // refuse an id that is listed.
  static const TypeLayout frozen{Py_ssize_t(sizeof(Instance<Unbuilt, true>)), &placeholder_dealloc,
                                 &define_placeholder, true};
  static const TypeLayout counted{Py_ssize_t(sizeof(Instance<Unbuilt, false>)), &placeholder_dealloc,
                                  &define_placeholder, true};
  return class_spec(id).has(F_FROZEN) ? frozen : counted;
}

}  // namespace

bool is_placeholder(ClassId id) { return kTexts[std::size_t(id)].listed; }

int add_placeholder_class(PyObject* module, ClassId id) {
  if (!is_placeholder(id)) {
    PyErr_Format(PyExc_RuntimeError, "%s is not listed in placeholders.def", class_spec(id).name);
    return -1;
  }
  PyTypeObject* tp = try_type_object(id, placeholder_layout(id));
  if (!tp) return -1;
  return add_to_module(module, class_spec(id).name, reinterpret_cast<PyObject*>(tp));
}

int add_placeholder_classes(PyObject* module, const char* step) {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    if (!is_placeholder(ClassId(i)) || std::strcmp(kClassSpecs[i].step, step) != 0) continue;
    // Stops at the first failure; classes added before it stay in the module.
    if (add_placeholder_class(module, ClassId(i)) < 0) return -1;
  }
  return 0;
}

}  // namespace nuvro::py
