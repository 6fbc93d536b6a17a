// The `sandbox` submodule.
#include <array>

#include "bindings/catalogue/enum_class.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {
namespace {

struct SandboxProfileClass : EnumClass<SandboxProfileClass, ClassId::sandbox_SandboxProfile, 5> {
  static constexpr std::array<const char*, 5> kMembers{"PythonOnly", "NpmOnly", "RustOnly", "PythonAndNpm",
                                                       "FullStack"};
};

}  // namespace

int register_sandbox_module(PyObject* parent) {
  Ref m = new_submodule("sandbox");
  if (!m) return -1;
  for (ClassId id : {ClassId::sandbox_SandboxClient, ClassId::sandbox_Sandbox, ClassId::sandbox_SandboxConfig})
    if (add_placeholder_class(m.get(), id) < 0) return -1;
  if (add_class<SandboxProfileClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::sandbox_SandboxEventStream) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
