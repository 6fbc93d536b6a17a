// The `ingest` submodule.
#include <array>

#include <string>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/enum_class.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/splitters.hpp"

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

using knowledge::SplitterHandle;

struct SplitterClass : PyClass<SplitterClass, ClassId::ingest_Splitter, SplitterHandle> {
  static void define(TypeDef& t);
};

std::vector<Obj<IngestDocumentClass>> wrap_documents(std::vector<Document> docs) {
  std::vector<Obj<IngestDocumentClass>> out;
  out.reserve(docs.size());
  for (auto& d : docs) out.push_back({std::move(d)});
  return out;
}

Result<std::vector<Obj<IngestDocumentClass>>> splitter_split(const SplitterHandle& h, Val<IngestDocumentClass> doc) {
  auto chunks = h->split(doc.value);
  if (!chunks) return fail(std::move(chunks.error()));
  return wrap_documents(std::move(*chunks));
}

Result<std::vector<Obj<IngestDocumentClass>>> splitter_split_all(const SplitterHandle& h,
                                                                 std::vector<Val<IngestDocumentClass>> docs) {
  std::vector<Document> in;
  in.reserve(docs.size());
  for (auto& d : docs) in.push_back(std::move(d.value));
  auto chunks = h->split_all(in);
  if (!chunks) return fail(std::move(chunks.error()));
  return wrap_documents(std::move(*chunks));
}

std::string splitter_repr(const SplitterHandle&) { return "Splitter(handle)"; }

Obj<SplitterClass> recursive_character_splitter(std::uint64_t chunk_size, std::uint64_t overlap) {
  return {std::make_shared<knowledge::RecursiveCharacterSplitter>(std::size_t(chunk_size), std::size_t(overlap))};
}
Obj<SplitterClass> token_splitter(std::uint64_t chunk_size, std::uint64_t overlap) {
  return {std::make_shared<knowledge::TokenSplitter>(std::size_t(chunk_size), std::size_t(overlap))};
}
Obj<SplitterClass> markdown_header_splitter() { return {std::make_shared<knowledge::MarkdownHeaderSplitter>()}; }
Obj<SplitterClass> code_splitter(Val<CodeLangClass> lang) {
  return {std::make_shared<knowledge::CodeSplitter>(static_cast<knowledge::CodeLang>(lang.value))};
}

PyMethodDef g_functions[] = {
    function<&recursive_character_splitter>("recursive_character_splitter", {"chunk_size", "overlap"}, nullptr),
    function<&token_splitter>("token_splitter", {"chunk_size", "overlap"}, nullptr),
    function<&markdown_header_splitter>("markdown_header_splitter", {}, nullptr),
    function<&code_splitter>("code_splitter", {"lang"}, nullptr),
};

void SplitterClass::define(TypeDef& raw) {
  ClassDef<SplitterClass> t(raw);
  t.doc(nullptr, "");
  t.def<&splitter_split>("split", {"doc"}, "Synchronous `split(doc) -> list[Document]`.");
  t.def<&splitter_split_all>("split_all", {"docs"}, "`split_all(docs) -> list[Document]`.");
  t.repr<&splitter_repr>();
}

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
  if (add_placeholder_class(m.get(), ClassId::ingest_Loader) < 0) return -1;
  if (add_class<SplitterClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_KvCache) < 0) return -1;
  if (add_class<CodeLangClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_IngestPipeline) < 0) return -1;
  if (add_functions(m.get(), g_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
