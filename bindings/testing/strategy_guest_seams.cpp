// Test seams for the guest strategy and knowledge adapters. No operation of the module takes a
// Guest* handle back, so `strategy` carries
//   _test_guest(handle, op, arg=None, ctx=None, remaining=0, reserved=0)
// which runs one adapter operation: "render", "applicable", "retrieve", "store" (arg: MemoryItem),
// "resolve", "dim" (synchronous), "embed" (arg: str), "embed_batch" (arg: list of str), "put"
// (arg: MemoryItem) or "list" (arg: (MemoryNamespace, limit)). The awaitable gives the result as
// plain Python values (records as dicts); an engine error is raised as AgentError.
#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/knowledge.hpp"
#include "bindings/guest/strategies.hpp"
#include "bindings/testing/seams.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/strategy.hpp"

namespace nuvro::py {

// Runs a single operation of a guest adapter, chosen by the handle's class together with the
// operation's name, and converts the result for Python. test_guest reads the shared arguments,
// then walks a chain of tests; the branch that matches takes the adapter out of the handle, reads
// its own argument if it needs one, and starts a small coroutine through future_into_py. Records
// without a wrapper class in use here are built as dicts by dict_of and persona_to_py, the others
// are wrapped as lists of their Python classes.
bool strategy_context_from_test_py(PyObject* o, prompt::StrategyContext& out);  // strategy_seams.cpp

namespace {

namespace asio = boost::asio;

// Takes over the reference of each value, whether it succeeds or not, so callers can pass freshly
// made objects inline. A null value, left by a conversion that failed, makes the whole result
// nullptr, and nested calls pass that outward.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = Ref::steal(PyDict_New());
  bool ok = bool(d);
  for (auto& [k, v] : items) {
    // Once ok is false nothing more is stored, but the loop goes on so that the remaining values
    // are still released. PyDict_SetItemString adds its own reference, which is why ours is
    // dropped even after success.
    ok = ok && v && PyDict_SetItemString(d.get(), k, v) == 0;
    Py_XDECREF(v);
  }
  return ok ? d.release() : nullptr;
}

PyObject* persona_to_py(const prompt::RenderedPersona& p) {
  Ref traits = Ref::steal(PyList_New(0));
  if (!traits) return nullptr;
  for (const auto& t : p.salient_traits) {
    Ref d = Ref::steal(dict_of({{"label", to_py(t.label)}, {"weight", to_py(t.weight)}, {"description", to_py(t.description)}}));
    if (!d || PyList_Append(traits.get(), d.get()) < 0) return nullptr;
  }
  // None needs a new reference here because dict_of releases every value it is given.
  PyObject* clearance = p.metadata.clearance ? to_py(prompt::clearance_name(*p.metadata.clearance)) : Py_NewRef(Py_None);
  return dict_of({{"identity", to_py(p.identity)},
                  {"salient_traits", traits.release()},
                  {"style", dict_of({{"tone", to_py(p.style.tone)}, {"register", to_py(p.style.register_)},
                                     {"verbosity", to_py(p.style.verbosity)}})},
                  {"metadata", dict_of({{"framework", to_py(p.metadata.framework)}, {"clearance", clearance},
                                        {"compartments", to_py(p.metadata.compartments)}})},
                  {"estimated_tokens", to_py(p.estimated_tokens)}});
}

// The error is part of the awaited value, so an operation that fails reaches future_into_py as a
// Result and not as a C++ exception.
template <class T>
using Op = asio::awaitable<Result<T>>;

PyObject* test_guest(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_guest", {"handle", "op", "arg", "ctx", "remaining", "reserved"}, 2};
  BoundArgs a;
  std::string op;
  prompt::StrategyContext ctx;
  core::TokenBudget budget;
  // bind fills the slots of a, so it must run before they are read. Context and budget are read
  // for every operation, even those that ignore them: a bad ctx makes "dim" fail too.
  if (!bind(kParams, call, a) || !extract(a[1], "op", op) || !strategy_context_from_test_py(a[3], ctx) ||
      !extract(a[4], "remaining", budget.remaining) || !extract(a[5], "reserved", budget.reserved))
    return nullptr;
  PyObject* h = a[0];
  // The slot is null when arg was left out; None gives the branches below a real object to check
  // and refuse.
  PyObject* arg = a[2] ? a[2] : Py_None;

  if (GuestInstructionClass::is_instance(h) && op == "render") {
    auto s = GuestInstructionClass::value(h).adapter;
    // As in the branches below, the coroutine gets all it uses as by-value parameters, since it
    // outlives this call and the lambda. It spends from its own copy of the budget, and what is
    // left isn't reported.
    auto run = [](auto s, auto ctx, auto b) -> Op<prompt::RenderedInstructions> { co_return co_await s->render(ctx, b); };
    return future_into_py(run(s, ctx, budget), [](prompt::RenderedInstructions&& r) {
      return dict_of({{"system_prompt", to_py(r.system_prompt)}, {"estimated_tokens", to_py(r.estimated_tokens)}});
    });
  }
  if (GuestSkillStrategyClass::is_instance(h) && op == "applicable") {
    auto s = GuestSkillStrategyClass::value(h).adapter;
    auto run = [](auto s, auto ctx, auto b) -> Op<std::vector<prompt::SkillRef>> { co_return co_await s->applicable(ctx, b); };
    return future_into_py(run(s, ctx, budget),
                          [](std::vector<prompt::SkillRef>&& v) { return SkillRefClass::wrap_list(std::move(v)); });
  }
  if (GuestMemoryStrategyClass::is_instance(h) && op == "retrieve") {
    auto s = GuestMemoryStrategyClass::value(h).adapter;
    auto run = [](auto s, auto ctx, auto b) -> Op<std::vector<core::MemoryChunk>> { co_return co_await s->retrieve(ctx, b); };
    return future_into_py(run(s, ctx, budget),
                          [](std::vector<core::MemoryChunk>&& v) { return MemoryChunkClass::wrap_list(std::move(v)); });
  }
  if (GuestMemoryStrategyClass::is_instance(h) && op == "store") {
    auto s = GuestMemoryStrategyClass::value(h).adapter;
    core::MemoryItem item;
    // The argument is converted before the coroutine is made, so a wrong type raises at the call
    // and not when the result is awaited.
    if (!extract_arg<MemoryItemClass>(arg, "arg", item)) return nullptr;
    auto run = [](auto s, core::MemoryItem item) -> Op<void> { co_return co_await s->store(std::move(item)); };
    return future_into_py(run(s, std::move(item)), [] { Py_RETURN_NONE; });
  }
  if (GuestPersonaClass::is_instance(h) && op == "resolve") {
    auto s = GuestPersonaClass::value(h).adapter;
    auto run = [](auto s, auto ctx, auto b) -> Op<prompt::RenderedPersona> { co_return co_await s->resolve(ctx, b); };
    return future_into_py(run(s, ctx, budget), [](prompt::RenderedPersona&& p) { return persona_to_py(p); });
  }
  // The one operation that gives its value directly, with no awaitable around it.
  if (GuestEmbedderClass::is_instance(h) && op == "dim") return to_py(GuestEmbedderClass::value(h).adapter->dim());
  if (GuestEmbedderClass::is_instance(h) && op == "embed") {
    auto s = GuestEmbedderClass::value(h).adapter;
    std::string text;
    if (!extract(arg, "arg", text)) return nullptr;
    // The text is moved into the coroutine's frame and stays there until embed has finished, so
    // embed can work on it across suspensions.
    auto run = [](auto s, std::string text) -> Op<knowledge::Vector> { co_return co_await s->embed(text); };
    return future_into_py(run(s, std::move(text)), [](knowledge::Vector&& v) { return to_py(v); });
  }
  if (GuestEmbedderClass::is_instance(h) && op == "embed_batch") {
    auto s = GuestEmbedderClass::value(h).adapter;
    std::vector<std::string> texts;
    if (!extract(arg, "arg", texts)) return nullptr;
    auto run = [](auto s, std::vector<std::string> texts) -> Op<std::vector<knowledge::Vector>> {
      co_return co_await s->embed_batch(texts);
    };
    return future_into_py(run(s, std::move(texts)), [](std::vector<knowledge::Vector>&& v) { return to_py(v); });
  }
  if (GuestMemoryStoreClass::is_instance(h) && op == "put") {
    auto s = GuestMemoryStoreClass::value(h).adapter;
    core::MemoryItem item;
    if (!extract_arg<MemoryItemClass>(arg, "arg", item)) return nullptr;
    auto run = [](auto s, core::MemoryItem item) -> Op<void> { co_return co_await s->put(std::move(item)); };
    return future_into_py(run(s, std::move(item)), [] { Py_RETURN_NONE; });
  }
  if (GuestMemoryStoreClass::is_instance(h) && op == "list") {
    auto s = GuestMemoryStoreClass::value(h).adapter;
    core::MemoryNamespace ns;
    std::size_t limit = 0;
    // The size must be checked before PyTuple_GET_ITEM, which does no checking of its own; a
    // missing arg, by now None, is refused here too.
    if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 2) {
      PyErr_SetString(PyExc_TypeError, "arg must be (namespace, limit)");
      return nullptr;
    }
    std::uint64_t lim = 0;
    if (!extract_arg<MemoryNamespaceClass>(PyTuple_GET_ITEM(arg, 0), "arg", ns) ||
        !extract(PyTuple_GET_ITEM(arg, 1), "arg", lim))
      return nullptr;
    // The limit is read as a 64-bit number and then cast; where std::size_t has 64 bits the value
    // is unchanged.
    limit = std::size_t(lim);
    auto run = [](auto s, core::MemoryNamespace ns, std::size_t limit) -> Op<std::vector<core::MemoryItem>> {
      co_return co_await s->list(ns, limit);
    };
    return future_into_py(run(s, std::move(ns), limit),
                          [](std::vector<core::MemoryItem>&& v) { return MemoryItemClass::wrap_list(std::move(v)); });
  }
  // Reached for an unknown name and also for a known one on the wrong class, such as "embed" on a
  // persona handle. It raises at the call, so there is nothing to await.
  PyErr_SetString(PyExc_ValueError, "no such operation for this handle");
  return nullptr;
}

PyMethodDef g_hooks[] = {fastcall_def<&test_guest>("_test_guest")};

}  // namespace

int add_strategy_guest_seams(PyObject* strategy) { return add_seam_functions(strategy, g_hooks); }

}  // namespace nuvro::py
