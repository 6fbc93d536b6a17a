/*
 * Builds the display texts of JsonError and CoreError.
 */
#include "engine/base/error.hpp"

#include <fmt/format.h>

namespace nuvro {

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Budget: return "budget exceeded: " + payload_;
    case Kind::Strategy: return "strategy resolution failed: " + payload_;
    case Kind::Tool: return "tool invocation failed: " + payload_;
    case Kind::Memory: return "memory operation failed: " + payload_;
    case Kind::Inference: return "inference call failed: " + payload_;
    case Kind::Policy: return "policy denied: " + payload_;
    case Kind::Workflow: return "workflow error: " + payload_;
    case Kind::Harness: return "harness error: " + payload_;
    // The string payload is empty for this kind, so the text comes from the JSON error, with its
    // position if it has one.
    case Kind::Serialization: return "serialization error: " + json_.text();
    case Kind::Internal: return "internal: " + payload_;
  }
  // Reached only if kind_ holds no declared enumerator.
  return payload_;
}

}  // namespace nuvro
