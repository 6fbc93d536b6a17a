#pragma once
// The Python classes of the core records, for binding files that take or return them:
//
//   MemoryItemClass::wrap(std::move(item))              // engine value -> new instance
//   extract_arg<MemoryNamespaceClass>(a[0], "namespace", ns)   // a copy of an argument's value
#include "bindings/catalogue/pyclass.hpp"
#include "engine/core/records.hpp"

namespace nuvro::py {

struct MemoryNamespaceClass : PyClass<MemoryNamespaceClass, ClassId::core_MemoryNamespace, core::MemoryNamespace> {
  static void define(TypeDef& t);
};

struct MemoryKindClass : PyClass<MemoryKindClass, ClassId::core_MemoryKind, core::MemoryKind> {
  static void define(TypeDef& t);
};

struct MemoryItemClass : PyClass<MemoryItemClass, ClassId::core_MemoryItem, core::MemoryItem> {
  static void define(TypeDef& t);
};

struct MemoryChunkClass : PyClass<MemoryChunkClass, ClassId::core_MemoryChunk, core::MemoryChunk> {
  static void define(TypeDef& t);
};

struct TokenUsageClass : PyClass<TokenUsageClass, ClassId::core_TokenUsage, core::TokenUsage> {
  static void define(TypeDef& t);
};

struct FinishReasonClass : PyClass<FinishReasonClass, ClassId::core_FinishReason, core::FinishReason> {
  static void define(TypeDef& t);
  static Py_hash_t hash(const core::FinishReason& r);  // the identifier hash of its name
};

// Adds the six classes to `core` in table order (called by the `core` registration).
int add_core_record_classes(PyObject* core_module);

}  // namespace nuvro::py
