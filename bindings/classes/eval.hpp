#pragma once
// The scorer outcome class, which the Python scorer adapter reads back as it is.
#include "bindings/catalogue/pyclass.hpp"
#include "engine/registry/scorer.hpp"

namespace nuvro::py {

struct ScorerOutcomeClass : PyClass<ScorerOutcomeClass, ClassId::eval_ScorerOutcome, registry::ScorerOutcome> {
  static void define(TypeDef& t);  // bindings/modules/eval.cpp
};

}  // namespace nuvro::py
