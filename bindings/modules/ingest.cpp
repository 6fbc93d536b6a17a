// The `ingest` submodule.
#include <array>

#include "bindings/catalogue/enum_class.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {
namespace {

struct CodeLangClass : EnumClass<CodeLangClass, ClassId::ingest_CodeLang, 3> {
  static constexpr std::array<const char*, 3> kMembers{"Rust", "Python", "Js"};
};

}  // namespace

int register_ingest_module(PyObject* parent) {
  Ref m = new_submodule("ingest");
  if (!m) return -1;
  for (ClassId id : {ClassId::ingest_Document, ClassId::ingest_Loader, ClassId::ingest_Splitter,
                     ClassId::ingest_KvCache})
    if (add_placeholder_class(m.get(), id) < 0) return -1;
  if (add_class<CodeLangClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_IngestPipeline) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
