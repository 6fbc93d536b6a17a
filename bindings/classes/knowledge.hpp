#pragma once
// The knowledge classes other binding files take or give: the embedder and index handles of
// `embed`, the store handles and records of `memory`, and the two views of the document record
// (`ingest.Document`, `retriever.Document`).
//
//   knowledge::EmbedderHandle e;
//   if (!extract_arg<EmbedderClass>(a[0], "embedder", e)) return nullptr;
//   PyObject* ns = NamespaceClass::wrap(parts);
#include <string>
#include <utility>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/knowledge/ann_index.hpp"
#include "engine/knowledge/document.hpp"
#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/long_store.hpp"
#include "engine/knowledge/memory_store.hpp"

namespace nuvro::py {

struct EmbedderClass : PyClass<EmbedderClass, ClassId::embed_Embedder, knowledge::EmbedderHandle> {
  static void define(TypeDef& t);
  // A Python-backed handle shows its object to the collector while this is its only owner.
  static int traverse(const knowledge::EmbedderHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

struct AnnIndexClass : PyClass<AnnIndexClass, ClassId::embed_AnnIndex, knowledge::AnnIndexHandle> {
  static void define(TypeDef& t);
  // A Python-backed handle shows its object to the collector while this is its only owner.
  static int traverse(const knowledge::AnnIndexHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

struct MemoryStoreClass : PyClass<MemoryStoreClass, ClassId::memory_MemoryStore, knowledge::MemoryStoreHandle> {
  static void define(TypeDef& t);
  // A Python-backed handle shows its object to the collector while this is its only owner.
  static int traverse(const knowledge::MemoryStoreHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

struct LongStoreClass : PyClass<LongStoreClass, ClassId::memory_LongStore, knowledge::LongStoreHandle> {
  static void define(TypeDef& t);
  // A Python-backed handle shows its object to the collector while this is its only owner.
  static int traverse(const knowledge::LongStoreHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

struct NamespaceClass : PyClass<NamespaceClass, ClassId::memory_Namespace, knowledge::Namespace> {
  static void define(TypeDef& t);
};

struct StoreItemClass : PyClass<StoreItemClass, ClassId::memory_StoreItem, knowledge::StoreItem> {
  static void define(TypeDef& t);
};

// What both Document classes share: construction from Python (id, body, metadata=None,
// score=0.0, the score narrowed to 32 bits) and the metadata, a fresh Python object per read.
inline knowledge::Document make_document(std::string id, std::string body, Json metadata, double score) {
  return knowledge::Document{std::move(id), std::move(body), std::move(metadata), float(score)};
}
inline const Json& document_metadata(const knowledge::Document& d) { return d.metadata; }

struct IngestDocumentClass : PyClass<IngestDocumentClass, ClassId::ingest_Document, knowledge::Document> {
  static void define(TypeDef& t);
};

struct RetrieverDocumentClass : PyClass<RetrieverDocumentClass, ClassId::retriever_Document, knowledge::Document> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
