/*
 * Runs a registered Python object as an engine tool: the arguments and call context become Python
 * objects, `invoke` is called, and what comes back is turned into JSON. The lock is held twice,
 * once for the call and once for reading the result; a coroutine is awaited between the two,
 * outside both holds. Python errors become CoreError values inside the hold in which they arise.
 * The tool set builder gives each key its own adapter, and so its own target and factory instance.
 */
#include "bindings/guest/tool.hpp"

#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/json_bridge.hpp"

namespace nuvro::py {
namespace {

CoreError tool_error(const char* prefix, const PyError& e) { return caused(CoreError::tool(prefix + e.text), e); }
// Needs the lock held and a Python error still set, so nothing that could run Python may come
// between the failed step and this call.
CoreError tool_error_now(const char* prefix) { return tool_error(prefix, fetch_py_error()); }

// Does `o` have the attribute? 1, 0, or -1 with the error set (an AttributeError means no).
int has_attr(PyObject* o, const char* name) {
  Ref a = Ref::steal(PyObject_GetAttrString(o, name));
  if (a) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// A PyHandle, not a Ref, because the object leaves the scope of the lock it was obtained under.
struct Called {
  PyHandle returned;
  bool coroutine = false;
};

// Everything up to the hand-over, in one hold of the lock.
Result<Called> call_invoke(GuestTarget& target, const Json& args, const agent::ToolContext& ctx) {
  // Declared before the Refs so that they are destroyed first, while the lock is still held.
  GilGuard gil;
  Ref py_args = Ref::steal(json_to_py(args));
  if (!py_args) return fail(tool_error_now("guest tool: "));
  Ref py_ctx = Ref::steal(tool_context_to_py(ctx));
  if (!py_ctx) return fail(tool_error_now("guest tool: "));
  // Resolved after both conversions, so a factory does not run for arguments that could not be
  // converted.
  Ref obj = tool_target(target);
  if (!obj) return fail(tool_error_now("guest tool: "));
  Ref invoke = Ref::steal(PyObject_GetAttrString(obj.get(), "invoke"));
  if (!invoke) return fail(tool_error_now("guest tool: "));
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(invoke.get(), py_args.get(), py_ctx.get(), nullptr));
  if (!r) return fail(tool_error_now("guest tool: "));
  int c = is_coroutine(r.get());
  if (c < 0) return fail(tool_error_now("guest tool coroutine: "));
  return Called{PyHandle::from(std::move(r)), c == 1};
}

Result<Json> result_to_json(PyHandle value) {
  GilGuard gil;
  std::optional<Json> j = py_to_json(value.get());
  // Released here because a parameter outlives the local guard and would otherwise be dropped off
  // the lock.
  value.reset();
  if (!j) return fail(tool_error_now("guest tool result: "));
  return std::move(*j);
}

}  // namespace

Ref tool_target(GuestTarget& target) {
  PyObject* t = target.get();
  if (!PyCallable_Check(t)) return Ref::borrow(t);
  // A plain class passes this test through its metaclass, so a class without `invoke` reaches
  // made_instance below, while one defining it is used as it is.
  int call = has_attr(t, "__call__");
  if (call < 0) return {};
  if (call == 0) return Ref::borrow(t);
  int inv = has_attr(t, "invoke");
  if (inv < 0) return {};
  if (inv == 1) return Ref::borrow(t);
  return target.made_instance();
}

PyObject* tool_context_to_py(const agent::ToolContext& ctx) {
  // Takes over the reference `v`, even on failure, since the dict adds its own. A null `v` counts
  // as failure, so a value can be built inside the call.
  auto put = [](PyObject* d, const char* k, PyObject* v) {
    if (!v) return false;
    int rc = PyDict_SetItemString(d, k, v);
    Py_DECREF(v);
    return rc == 0;
  };
  // Malformed UTF-8 gives replacement characters instead of failing the tool call.
  auto str = [](const std::string& s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"); };
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "tool_call_id", str(ctx.tool_call_id))) return nullptr;
  if (ctx.call.agent_id && !put(d.get(), "agent_id", str(*ctx.call.agent_id))) return nullptr;
  Ref trace = Ref::steal(PyList_New(Py_ssize_t(ctx.call.trace.size())));
  if (!trace) return nullptr;
  for (std::size_t i = 0; i < ctx.call.trace.size(); ++i) {
    PyObject* s = str(ctx.call.trace[i]);
    if (!s) return nullptr;
    // Steals `s`; slots not yet filled are null, which the list's release tolerates on an early
    // return.
    PyList_SET_ITEM(trace.get(), Py_ssize_t(i), s);
  }
  if (!put(d.get(), "trace", trace.release()) ||
      !put(d.get(), "tokens_remaining", PyLong_FromUnsignedLong(ctx.call.tokens.remaining)) ||
      !put(d.get(), "time_ms_remaining", PyLong_FromUnsignedLongLong(ctx.call.time.remaining_ms)) ||
      !put(d.get(), "iterations_remaining", PyLong_FromUnsignedLong(ctx.call.iterations.remaining)))
    return nullptr;
  return d.release();
}

boost::asio::awaitable<Result<Json>> PyToolAdapter::invoke(Json args, const agent::ToolContext& ctx) const {
  GuestObject hold = target_.object();  // the target outlives this call whatever the registry does
  // `ctx` is a reference and is read here, before the first suspension, not after it.
  Result<Called> called = call_invoke(target_, args, ctx);
  if (!called) co_return fail(std::move(called.error()));
  if (!called->coroutine) co_return result_to_json(std::move(called->returned));
  CoroutineOutcome out = co_await await_coroutine(std::move(called->returned));
  switch (out.kind) {
    case CoroutineOutcome::Kind::Value: co_return result_to_json(std::move(out.value));
    case CoroutineOutcome::Kind::Raised: co_return fail(tool_error("guest tool await: ", out.error));
    case CoroutineOutcome::Kind::NotScheduled: break;
  }
  co_return fail(tool_error("guest tool coroutine: ", out.error));
}

std::shared_ptr<const agent::ToolSet> guest_toolset(std::string_view id, std::string_view version,
                                              const std::optional<std::vector<std::string>>& keys) {
  std::optional<Version> v = version_from_py(version);
  if (!v) return nullptr;
  // An empty list is not the same as an absent one: it gives a set with no tools.
  std::vector<std::string> wanted = keys ? *keys : guest_tool_keys();
  std::vector<agent::ToolHandle> tools;
  tools.reserve(wanted.size());
  for (const std::string& k : wanted) {
    std::optional<GuestTool> entry = guest_tool_lookup(k);
    if (!entry) {
      raise_not_registered("guest tool", k);
      return nullptr;
    }
    tools.push_back(std::make_shared<PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target)));
  }
  return std::make_shared<const agent::ToolSet>(std::string(id), std::move(*v), std::move(tools));
}

}  // namespace nuvro::py
