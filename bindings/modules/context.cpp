// The `context` submodule: ContextFragment, RenderedContext and `assemble`, which fits fragments
// into what is left of a TokenBudget.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/context/assemble.hpp"

namespace nuvro::py {
namespace {

using context::ContextFragment;
using context::RenderedContext;

struct ContextFragmentClass : PyClass<ContextFragmentClass, ClassId::context_ContextFragment, ContextFragment> {
  static PyObject* construct(PyTypeObject* type, CallArgs call) {
    static constexpr Params kNew{"ContextFragment", "__new__", {"source", "priority", "estimated_tokens", "text"}};
    BoundArgs a;
    if (!bind(kNew, call, a)) return nullptr;
    ContextFragment f;
    if (!extract(a[0], "source", f.source) || !extract(a[1], "priority", f.priority) ||
        !extract(a[2], "estimated_tokens", f.estimated_tokens) || !extract(a[3], "text", f.text))
      return nullptr;
    return create(type, std::move(f));
  }

  static PyObject* repr(PyObject* self) {
    SharedRef<ContextFragmentClass> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(context::repr(*me));
  }

  static void define(TypeDef& t) {
    t.doc("(source, priority, estimated_tokens, text)", "");
    t.slot(Py_tp_new, &entry::new_<&construct>);
    t.getter("text", &field<ContextFragmentClass, &ContextFragment::text>);
    t.getter("source", &field<ContextFragmentClass, &ContextFragment::source>);
    t.getter("priority", &field<ContextFragmentClass, &ContextFragment::priority>);
    t.getter("estimated_tokens", &field<ContextFragmentClass, &ContextFragment::estimated_tokens>);
    t.slot(Py_tp_repr, &entry::unary<&repr>);
  }
};

struct RenderedContextClass : PyClass<RenderedContextClass, ClassId::context_RenderedContext, RenderedContext> {
  static PyObject* fragments(PyObject* self) {
    SharedRef<RenderedContextClass> me;
    if (!me.borrow(self)) return nullptr;
    return ContextFragmentClass::wrap_list(me->fragments);
  }

  static PyObject* join(PyObject* self, CallArgs call) {
    static constexpr Params kJoin{"RenderedContext", "join", {"sep"}};
    BoundArgs a;
    if (!bind(kJoin, call, a)) return nullptr;
    SharedRef<RenderedContextClass> me;
    if (!me.borrow(self)) return nullptr;
    std::string sep;
    if (!extract(a[0], "sep", sep)) return nullptr;
    return to_py(me->join(sep));
  }

  static PyObject* repr(PyObject* self) {
    SharedRef<RenderedContextClass> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(context::repr(*me));
  }

  static void define(TypeDef& t) {
    t.getter("total_tokens", &field<RenderedContextClass, &RenderedContext::total_tokens>);
    t.method("fragments", &entry::noargs<&fragments>, METH_NOARGS, "fragments($self)\n--\n\n");
    t.method("join", &entry::fastcall<&join>, "join($self, sep)\n--\n\n");
    t.slot(Py_tp_repr, &entry::unary<&repr>);
  }
};

// TokenBudget is bound in core.cpp. `core` registers before `context`, so its type object exists
// by the time anything here runs; this borrows instances through that type and the same layout.
struct TokenBudgetArg : PyClass<TokenBudgetArg, ClassId::core_TokenBudget, core::TokenBudget> {
  static PyTypeObject* type_object() {
    if (PyTypeObject* t = built_type_object(id)) return t;
    throw Panic("failed to create type object for TokenBudget");
  }
};

PyObject* assemble(PyObject*, CallArgs call) {
  static constexpr Params kAssemble{nullptr, "assemble", {"fragments", "budget"}};
  BoundArgs a;
  if (!bind(kAssemble, call, a)) return nullptr;
  std::vector<ContextFragment> fragments;
  if (!extract_list<ContextFragmentClass>(a[0], "fragments", fragments)) return nullptr;
  ExclusiveRef<TokenBudgetArg> budget;
  if (!extract(a[1], "budget", budget)) return nullptr;
  auto rendered = context::assemble_fragments(std::move(fragments), *budget);
  if (!rendered) return raise(Exc::BudgetExhausted, "context assemble: " + rendered.error().display());
  return RenderedContextClass::wrap(std::move(*rendered));
}

PyMethodDef g_assemble_def = fastcall_def<&assemble>(
    "assemble",
    "assemble(fragments, budget)\n--\n\n"
    "`assemble(fragments, budget)` \u2014 packs the given fragments into the\n"
    "remaining budget. The budget is mutated in place (use the budget's\n"
    "`remaining` getter after to see consumption).");


}  // namespace

int register_context_module(PyObject* parent) {
  Ref m = new_submodule("context");
  if (!m) return -1;
  if (add_class<ContextFragmentClass>(m.get()) < 0 || add_class<RenderedContextClass>(m.get()) < 0 ||
      add_function(m.get(), &g_assemble_def) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
