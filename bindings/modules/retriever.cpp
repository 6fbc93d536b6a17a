// The `retriever` submodule.
#include <string>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

using knowledge::Document;

Document document_new(std::string id, std::string page_content, Json metadata, Or<double, 0.0> score) {
  return make_document(std::move(id), std::move(page_content), std::move(metadata), score.value);
}

std::string document_repr(const Document& d) {
  return fmt::format("Document(id={}, page_content={}, score={:.3f})", quoted(d.id), quoted(d.text), d.score);
}

}  // namespace

void RetrieverDocumentClass::define(TypeDef& raw) {
  ClassDef<RetrieverDocumentClass> t(raw);
  t.doc("(id, page_content, metadata=None, score=0.0)",
        "Document \u2014 the unit a retriever returns. `page_content` is the\n"
        "textual body, `metadata` is an arbitrary JSON-shaped dict.");
  t.init<&document_new>({"id", "page_content", "metadata", "score"}, 2);
  t.field<&Document::id>("id");
  t.field<&Document::text>("page_content");
  t.field<&Document::text>("text");
  t.getter<&document_metadata>("metadata");
  t.field<&Document::score>("score");
  t.repr<&document_repr>();
}

int register_retriever_module(PyObject* parent) {
  Ref m = new_submodule("retriever");
  if (!m) return -1;
  if (add_class<RetrieverDocumentClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::retriever_Retriever) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
