// The `ingest` submodule.
#include <array>

#include <string>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/enum_class.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

using knowledge::Document;

Document document_new(std::string id, std::string text, Json metadata, Or<double, 0.0> score) {
  return make_document(std::move(id), std::move(text), std::move(metadata), score.value);
}

std::string document_repr(const Document& d) {
  return fmt::format("Document(id={}, text_len={}, score={:.3f})", quoted(d.id), d.text.size(), d.score);
}

struct CodeLangClass : EnumClass<CodeLangClass, ClassId::ingest_CodeLang, 3> {
  static constexpr std::array<const char*, 3> kMembers{"Rust", "Python", "Js"};
};

}  // namespace

void IngestDocumentClass::define(TypeDef& raw) {
  ClassDef<IngestDocumentClass> t(raw);
  t.doc("(id, text, metadata=None, score=0.0)", "");
  t.init<&document_new>({"id", "text", "metadata", "score"}, 2);
  t.field<&Document::id>("id");
  t.field<&Document::text>("text");
  t.getter<&document_metadata>("metadata");
  t.field<&Document::score>("score");
  t.repr<&document_repr>();
}

int register_ingest_module(PyObject* parent) {
  Ref m = new_submodule("ingest");
  if (!m) return -1;
  if (add_class<IngestDocumentClass>(m.get()) < 0) return -1;
  for (ClassId id : {ClassId::ingest_Loader, ClassId::ingest_Splitter, ClassId::ingest_KvCache})
    if (add_placeholder_class(m.get(), id) < 0) return -1;
  if (add_class<CodeLangClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_IngestPipeline) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
