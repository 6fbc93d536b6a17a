// The `context` submodule: ContextFragment, RenderedContext and `assemble`, which fits fragments
// into what is left of a TokenBudget.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/core_classes.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/context/assemble.hpp"

namespace nuvro::py {
namespace {

using context::ContextFragment;
using context::RenderedContext;

// Gives the type's __repr__ a concrete function to bind. t.repr takes a function address as a
// template argument, so show<ContextFragment> and show<RenderedContext> each pick their own
// context::repr overload.
template <class V>
std::string show(const V& v) {
  return context::repr(v);
}

struct ContextFragmentClass : PyClass<ContextFragmentClass, ClassId::context_ContextFragment, ContextFragment> {
  // Fills the members by name, so the Python argument order in define() does not depend on the
  // order in the struct. The two strings arrive by value and are moved on.
  static ContextFragment make(std::string source, std::uint8_t priority, std::uint32_t estimated_tokens,
                              std::string text) {
    ContextFragment f;
    f.source = std::move(source);
    f.priority = priority;
    f.estimated_tokens = estimated_tokens;
    f.text = std::move(text);
    return f;
  }

  static void define(TypeDef& raw) {
    ClassDef<ContextFragmentClass> t(raw);
    t.doc("(source, priority, estimated_tokens, text)", "");
    t.init<&make>({"source", "priority", "estimated_tokens", "text"});
    t.field<&ContextFragment::text>("text");
    t.field<&ContextFragment::source>("source");
    t.field<&ContextFragment::priority>("priority");
    t.field<&ContextFragment::estimated_tokens>("estimated_tokens");
    t.repr<&show<ContextFragment>>();
  }
};

struct RenderedContextClass : PyClass<RenderedContextClass, ClassId::context_RenderedContext, RenderedContext> {
  // Wraps the fragments anew for each call, which is why Python sees a method here and not an
  // attribute.
  static PyObject* fragments(const RenderedContext& r) { return ContextFragmentClass::wrap_list(r.fragments); }
  static std::string join(const RenderedContext& r, std::string sep) { return r.join(sep); }

  static void define(TypeDef& raw) {
    ClassDef<RenderedContextClass> t(raw);
    t.field<&RenderedContext::total_tokens>("total_tokens");
    t.def<&fragments>("fragments", {}, "fragments($self)\n--\n\n");
    t.def<&join>("join", {"sep"}, "join($self, sep)\n--\n\n");
    t.repr<&show<RenderedContext>>();
  }
};

// ExclusiveRef hands over the caller's own budget object, not a copy, so what the engine takes
// from it stays visible in Python afterwards. TokenBudgetClass is added to Python by the `core`
// submodule, not by this one.
PyObject* assemble(std::vector<Val<ContextFragmentClass>> fragments, const ExclusiveRef<TokenBudgetClass>& budget) {
  std::vector<ContextFragment> values;
  values.reserve(fragments.size());
  // Strips the Val holders, since the engine takes plain fragments. The moves empty only this
  // call's own vector.
  for (auto& f : fragments) values.push_back(std::move(f.value));
  auto rendered = context::assemble_fragments(std::move(values), *budget);
  // Any engine error leaves as BudgetExhausted, with its display text after the prefix.
  if (!rendered) return raise(Exc::BudgetExhausted, "context assemble: " + rendered.error().display());
  return RenderedContextClass::wrap(std::move(*rendered));
}

// Not a temporary: CPython function objects keep a pointer to their PyMethodDef, so it must live
// as long as the function does.
PyMethodDef g_assemble_def = function<&assemble>(
    "assemble", {"fragments", "budget"},
    "assemble(fragments, budget)\n--\n\n"
    "`assemble(fragments, budget)` \u2014 packs the given fragments into the\n"
    "remaining budget. The budget is mutated in place (use the budget's\n"
    "`remaining` getter after to see consumption).");

}  // namespace

int register_context_module(PyObject* parent) {
  Ref m = new_submodule("context");
  if (!m) return -1;
  // The || chain stops at the first failure, and Ref then drops the unfinished module.
  if (add_class<ContextFragmentClass>(m.get()) < 0 || add_class<RenderedContextClass>(m.get()) < 0 ||
      add_function(m.get(), &g_assemble_def) < 0)
    return -1;
  // Attached last, so the parent does not receive a module that lacks a class or the function.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
