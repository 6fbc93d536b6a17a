#pragma once
// The unit of text that flows through ingestion and retrieval: loaders make documents, splitters
// cut them into chunk documents, retrievers rank them. A plain value; whoever keeps one keeps
// its own copy.
#include <string>

#include "engine/base/json.hpp"

namespace nuvro::knowledge {

struct Document {
  std::string id;    // chosen by whoever builds the document; may be empty, not unique
  std::string text;  // the body
  Json metadata;     // free-form; null when nothing was given
  float score = 0.0f;
};

}  // namespace nuvro::knowledge
