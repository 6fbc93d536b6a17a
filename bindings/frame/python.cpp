#include "bindings/frame/python.hpp"

#include <cstdint>
#include <cstring>

namespace nuvro::py {
namespace {

// Slots by the address of the C string; a hit is checked against the text, since an address may
// be reused for another name.
struct NameSlot {
  const char* key = nullptr;
  PyObject* value = nullptr;
};
constexpr std::size_t kNameSlots = 128;
constinit NameSlot g_names[kNameSlots];

}  // namespace

Ref interned_name(const char* text) {
  auto h = reinterpret_cast<std::uintptr_t>(text);
  NameSlot& slot = g_names[(h ^ (h >> 7)) % kNameSlots];
  if (slot.key == text) {
    const char* held = PyUnicode_AsUTF8(slot.value);
    if (held && std::strcmp(held, text) == 0) return Ref::borrow(slot.value);
    PyErr_Clear();
  }
  Ref made = Ref::steal(PyUnicode_InternFromString(text));
  if (!made) return {};
  Py_XSETREF(slot.value, Py_NewRef(made.get()));
  slot.key = text;
  return made;
}

}  // namespace nuvro::py
