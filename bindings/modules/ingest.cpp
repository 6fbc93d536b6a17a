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
#include "engine/knowledge/loaders.hpp"
#include "engine/knowledge/splitters.hpp"
#include "bindings/frame/awaitable.hpp"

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

using knowledge::LoaderHandle;
using knowledge::SplitterHandle;

struct LoaderClass : PyClass<LoaderClass, ClassId::ingest_Loader, LoaderHandle> {
  static void define(TypeDef& t);
};

knowledge::Awaitable<std::vector<Document>> load_task(LoaderHandle h) { co_return co_await h->load(); }

PyObject* documents_to_py(std::vector<Document>&& docs) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(docs.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    PyObject* d = IngestDocumentClass::wrap(std::move(docs[i]));
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), d);
  }
  return list.release();
}

PyObject* loader_load(const LoaderHandle& h) { return future_into_py(load_task(h), &documents_to_py); }
std::string loader_repr(const LoaderHandle&) { return "Loader(handle)"; }

Obj<LoaderClass> text_loader(std::vector<std::string> paths) {
  return {std::make_shared<knowledge::TextLoader>(std::move(paths))};
}
Obj<LoaderClass> markdown_loader(std::vector<std::string> paths) {
  return {std::make_shared<knowledge::MarkdownLoader>(std::move(paths))};
}
Obj<LoaderClass> csv_loader(std::vector<std::string> paths, Or<std::string, Text{"text"}> text_field) {
  return {std::make_shared<knowledge::CsvLoader>(std::move(paths), std::move(text_field.value))};
}
// The pointer is checked for its type, then dropped: no loader reads it.
Obj<LoaderClass> json_loader(std::vector<std::string> paths, std::optional<std::string> /*pointer*/) {
  return {std::make_shared<knowledge::JsonLoader>(std::move(paths))};
}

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
    function<&text_loader>("text_loader", {"paths"}, nullptr),
    function<&markdown_loader>("markdown_loader", {"paths"}, nullptr),
    function<&csv_loader>("csv_loader", {"paths", "text_field"}, 1, {}, nullptr),
    function<&json_loader>("json_loader", {"paths", "pointer"}, 1, {}, nullptr),
    function<&recursive_character_splitter>("recursive_character_splitter", {"chunk_size", "overlap"}, nullptr),
    function<&token_splitter>("token_splitter", {"chunk_size", "overlap"}, nullptr),
    function<&markdown_header_splitter>("markdown_header_splitter", {}, nullptr),
    function<&code_splitter>("code_splitter", {"lang"}, nullptr),
};

void LoaderClass::define(TypeDef& raw) {
  ClassDef<LoaderClass> t(raw);
  t.doc(nullptr, "");
  t.def<&loader_load>("load", {}, "`await loader.load()` → `list[Document]`.");
  t.repr<&loader_repr>();
}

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
  if (add_class<LoaderClass>(m.get()) < 0) return -1;
  if (add_class<SplitterClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_KvCache) < 0) return -1;
  if (add_class<CodeLangClass>(m.get()) < 0) return -1;
  if (add_placeholder_class(m.get(), ClassId::ingest_IngestPipeline) < 0) return -1;
  if (add_functions(m.get(), g_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
