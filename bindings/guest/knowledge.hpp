#pragma once
// Python objects as the engine's embedder and memory store (the guest knowledge adapters), with
// the guest submodule's GuestEmbedder and GuestMemoryStore classes. They follow the guest call
// sequence of strategies.hpp; failures are CoreError::inference ("guest embedder <key>: ")
// and CoreError::memory ("guest memory_store <key>: ").
#include <string_view>

#include "bindings/guest/strategies.hpp"
#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/memory_store.hpp"

namespace nuvro::py {

using GuestMemoryStoreClass = GuestAdapterClass<ClassId::guest_GuestMemoryStore, knowledge::MemoryStoreHandle>;
using GuestEmbedderClass = GuestAdapterClass<ClassId::guest_GuestEmbedder, knowledge::EmbedderHandle>;

// A new adapter over the object registered under "embedder" / "memory", or nullptr with the
// KeyError "no embedder registered with key \"k\"" / "no memory store registered with key \"k\""
// set. Lock held.
knowledge::EmbedderHandle guest_embedder(std::string_view key);
knowledge::MemoryStoreHandle guest_memory_store(std::string_view key);

// Adds build_guest_memory_store and build_guest_embedder to `guest`, in that order.
int add_guest_knowledge_builders(PyObject* guest_module);

}  // namespace nuvro::py
