// The `instruction` submodule.
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_instruction_module(PyObject* parent) {
  Ref m = new_submodule("instruction");
  if (!m || add_placeholder_classes(m.get(), "instruction") < 0) return -1;
  // MessagesPlaceholder is the MessageTemplate class under a second name.
  Ref tmpl = Ref::steal(PyObject_GetAttrString(m.get(), "MessageTemplate"));
  if (!tmpl || add_to_module(m.get(), "MessagesPlaceholder", tmpl.get()) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
