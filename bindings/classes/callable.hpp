#pragma once
// The classes of the `callable` submodule for the binding files that take or hand out callables
// (strategy records, harnesses, organisations, retrievers, guests ...).
//
//   PyObject* c = CallableClass::wrap(engine_callable);        // a new Python Callable
//   agent::CallableRef h;
//   if (!extract_arg<CallableClass>(a[0], "handle", h)) return nullptr;   // a share, not a copy
#include <optional>
#include <string>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/agent/callable.hpp"
#include "engine/agent/pipeline.hpp"

namespace nuvro::py {

// Holds one shared engine callable; immutable.
struct CallableClass : PyClass<CallableClass, ClassId::callable_Callable, agent::CallableRef> {
  static void define(TypeDef& t);
  static int traverse(const agent::CallableRef& c, visitproc visit, void* arg) { return visit_owned(c, visit, arg); }
};

// Holds the pipeline being built; empty once `build` has taken it.
struct PipelineClass
    : PyClass<PipelineClass, ClassId::callable_Pipeline, std::optional<agent::CallablePipeline>> {
  static void define(TypeDef& t);
  static int traverse(const std::optional<agent::CallablePipeline>& p, visitproc visit, void* arg) {
    if (p)
      for (const auto& step : p->steps())
        if (int r = visit_owned(step.callable, visit, arg)) return r;
    return 0;
  }
};


}  // namespace nuvro::py
