/*
 * Finds the object a guest method is to be called on, turns what the method returned into JSON or
 * a Python handle, and converts engine values to and from the dictionaries guests see. A target
 * may be the object itself or a factory, whose instance is made on first need and then kept. A
 * returned value is first tested for being a coroutine: plain values are used directly, coroutines
 * are awaited with the interpreter lock released. The dictionary builders run with the lock held
 * and return a new reference, or nullptr with the Python error set.
 */
#include "bindings/guest/call.hpp"

#include <fmt/format.h>

#include "bindings/frame/json_bridge.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

// inspect.iscoroutine(obj), taking the lock for it.
std::expected<bool, PyError> inspect_locked(PyObject* obj) {
  GilGuard gil;
  int c = is_coroutine(obj);
  if (c < 0) return std::unexpected(fetch_py_error());
  return c == 1;
}

// The value as JSON, taking the lock for it; the value is released under the lock too.
std::expected<Json, PyError> to_json_locked(PyHandle value) {
  GilGuard gil;
  std::optional<Json> j = py_to_json(value.get());
  value.reset();
  if (!j) return std::unexpected(fetch_py_error());
  return std::move(*j);
}

// RuntimeError carrying the display of what the coroutine raised; the raised object stays the
// cause.
PyError coroutine_failure(PyError raised) {
  GilGuard gil;
  // Released now, while the lock is held. The text and the cause are still needed below.
  raised.exception.reset();
  // Set and fetched straight away, so the new error becomes a value and none stays pending on this
  // thread.
  PyErr_SetString(PyExc_RuntimeError, raised.text.c_str());
  PyError e = fetch_py_error();
  e.cause = std::move(raised.cause);
  return e;
}

// The keys of the dictionaries handed to guests.
constinit InternedName k_agent_id{"agent_id"}, k_team_id{"team_id"}, k_org_id{"org_id"}, k_user{"user"},
    k_history{"history"}, k_role{"role"}, k_content{"content"}, k_turn{"turn"}, k_remaining{"remaining"},
    k_reserved{"reserved"}, k_scope{"scope"}, k_id{"id"}, k_kind{"kind"}, k_namespace{"namespace"},
    k_payload{"payload"}, k_timestamp_ms{"timestamp_ms"}, k_tags{"tags"};

// Stores `value` (stolen) under `key`.
bool set_item(PyObject* d, InternedName& key, PyObject* value) {
  // A null value means the expression that built it failed with its error set. Accepting it here
  // lets callers nest builders in the argument and test only this result.
  if (!value) return false;
  PyObject* k = key.get();
  int rc = k ? PyDict_SetItem(d, k, value) : -1;
  // PyDict_SetItem takes its own reference, so the stolen one is dropped on success and on failure
  // alike.
  Py_DECREF(value);
  return rc == 0;
}

// With "replace", bytes that are not valid UTF-8 become U+FFFD and do not fail the whole list. A
// list left half filled is freed with its empty slots.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(items[i].data(), Py_ssize_t(items[i].size()), "replace");
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), s);
  }
  return list.release();
}

PyObject* str(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace"); }

}  // namespace

// Called with the interpreter lock held. Gives the kept instance, or calls the factory with `m_`
// released and `making_` set, so that one thread at a time is in it. An empty result has the
// Python error set.
Ref GuestTarget::made_instance() {
  {
    std::unique_lock lk(m_);
    for (;;) {
      if (instance_) return instance_.ref();
      if (!making_) break;
      // The factory came back here on the thread that is running it. Waiting would never end, as
      // `making_` is cleared only after the factory returns.
      if (maker_ == std::this_thread::get_id()) {
        lk.unlock();
        PyErr_SetString(PyExc_RuntimeError, "guest factory reached its own adapter while it was being called");
        return {};
      }
      // Another thread is calling the factory: wait for it without the interpreter lock, which
      // that call may need.
      lk.unlock();
      {
        GilRelease nogil;
        // Declared after `nogil`, so `m_` is unlocked before the interpreter lock is taken back.
        // The other order could deadlock with a thread that holds the interpreter lock and wants
        // `m_`.
        std::unique_lock wait(m_);
        cv_.wait(wait, [&] { return !making_; });
      }
      // The state may have changed again since the wait ended, so the loop checks it from the
      // start.
      lk.lock();
    }
    making_ = true;
    maker_ = std::this_thread::get_id();
  }
  Ref made = Ref::steal(PyObject_CallNoArgs(get()));
  {
    std::lock_guard lk(m_);
    making_ = false;
    maker_ = {};
    // Only a success is kept. After a failure `instance_` stays empty, and a woken waiter or a
    // later call runs the factory again.
    if (made) instance_ = PyHandle::borrow(made.get());
  }
  cv_.notify_all();
  return made;
}

Ref guest_method(GuestTarget& target, const char* method, Lacking lacking) {
  Ref name = interned_name(method);
  return name ? guest_method(target, name.get(), lacking, nullptr) : Ref();
}

// Gives the object to call `name` on, not the method: the target when it has the attribute, else,
// if `lacking` allows it and the target is callable, the factory's instance. `own_attr` is filled
// only in the first case, which spares the caller a second lookup.
Ref guest_method(GuestTarget& target, PyObject* name, Lacking lacking, Ref* own_attr) {
  PyObject* t = target.get();
  Ref attr = Ref::steal(PyObject_GetAttr(t, name));
  if (attr) {
    if (own_attr) *own_attr = std::move(attr);
    return Ref::borrow(t);
  }
  // Only a missing attribute leads to the factory; another error, such as one raised inside a
  // property, goes to the caller as it is.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
  PyErr_Clear();
  if (lacking != Lacking::target && PyCallable_Check(t)) return target.made_instance();
  if (lacking == Lacking::factory_else_type_error) {
    PyErr_Format(PyExc_TypeError, "guest target is not callable and has no `%U` method", name);
    return {};
  }
  // The target itself, so the caller's own lookup of the method raises Python's AttributeError
  // naming the object and the method.
  return Ref::borrow(t);
}

// Lock held. nullopt means `returned` is a coroutine and is left untouched for the caller to
// await; a plain value is converted and released here.
std::optional<std::expected<Json, PyError>> guest_json_now(PyHandle& returned) {
  int c = is_coroutine(returned.get());
  if (c < 0) return std::unexpected(fetch_py_error());
  if (c == 1) return std::nullopt;
  std::optional<Json> j = py_to_json(returned.get());
  returned.reset();
  if (!j) return std::unexpected(fetch_py_error());
  return std::move(*j);
}

boost::asio::awaitable<std::expected<Json, PyError>> call_guest(PyHandle returned) {
  std::optional<std::expected<Json, PyError>> now;
  {
    GilGuard gil;
    now = guest_json_now(returned);
  }
  // The lock's block has closed by now, so the coroutine is awaited without it.
  if (now) co_return std::move(*now);
  co_return co_await call_guest_coroutine(std::move(returned));
}

boost::asio::awaitable<std::expected<Json, PyError>> call_guest_coroutine(PyHandle coro) {
  CoroutineOutcome out = co_await await_coroutine(std::move(coro));
  switch (out.kind) {
    case CoroutineOutcome::Kind::Value: co_return to_json_locked(std::move(out.value));
    case CoroutineOutcome::Kind::Raised: co_return std::unexpected(coroutine_failure(std::move(out.error)));
    case CoroutineOutcome::Kind::NotScheduled: break;
  }
  // A coroutine that never started keeps its error unchanged; only one that raised is wrapped in a
  // RuntimeError.
  co_return std::unexpected(std::move(out.error));
}

// Gives the Python value itself, without conversion to JSON. Anything that is not a coroutine
// comes back as it was passed in.
boost::asio::awaitable<Result<PyHandle>> await_if_coroutine(PyHandle returned) {
  auto coro = inspect_locked(returned.get());
  if (!coro) co_return fail(internal_error("inspect coroutine: ", coro.error()));
  if (!*coro) co_return std::move(returned);
  co_return co_await await_known_coroutine(std::move(returned));
}

boost::asio::awaitable<Result<PyHandle>> await_known_coroutine(PyHandle coro) {
  CoroutineOutcome out = co_await await_coroutine(std::move(coro));
  switch (out.kind) {
    case CoroutineOutcome::Kind::Value: co_return std::move(out.value);
    case CoroutineOutcome::Kind::Raised:
      co_return fail(internal_error("await: ", out.error));
    case CoroutineOutcome::Kind::NotScheduled: break;
  }
  // Shares its prefix with a failed inspection: in both cases the coroutine did not run, while
  // "await: " marks one that raised.
  co_return fail(internal_error("inspect coroutine: ", out.error));
}

// Builds {"agent_id", "turn": {"user", "history"}}, with `team_id` and `org_id` present only when
// set, so a guest sees a missing key and not None.
PyObject* strategy_context_to_py(const prompt::StrategyContext& ctx) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), k_agent_id, str(ctx.agent_id))) return nullptr;
  if (ctx.team_id && !set_item(d.get(), k_team_id, str(*ctx.team_id))) return nullptr;
  if (ctx.org_id && !set_item(d.get(), k_org_id, str(*ctx.org_id))) return nullptr;
  Ref turn = Ref::steal(PyDict_New());
  if (!turn || !set_item(turn.get(), k_user, str(ctx.turn.user))) return nullptr;
  Ref history = Ref::steal(PyList_New(0));
  if (!history) return nullptr;
  for (const auto& m : ctx.turn.history) {
    Ref msg = Ref::steal(PyDict_New());
    if (!msg || !set_item(msg.get(), k_role, str(prompt::role_name(m.role))) ||
        !set_item(msg.get(), k_content, str(m.content)) || PyList_Append(history.get(), msg.get()) < 0)
      return nullptr;
  }
  // `release` passes the list's reference to `set_item`, which drops it even on failure.
  if (!set_item(turn.get(), k_history, history.release())) return nullptr;
  if (!set_item(d.get(), k_turn, turn.release())) return nullptr;
  return d.release();
}

// For example, 4000 and 500 give {"remaining": 4000, "reserved": 500}.
PyObject* budget_to_py(std::uint32_t remaining, std::uint32_t reserved) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), k_remaining, PyLong_FromUnsignedLong(remaining)) ||
      !set_item(d.get(), k_reserved, PyLong_FromUnsignedLong(reserved)))
    return nullptr;
  return d.release();
}

PyObject* namespace_to_py(const core::MemoryNamespace& ns) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), k_scope, str(ns.scope_name())) || !set_item(d.get(), k_id, str(ns.id))) return nullptr;
  return d.release();
}

// A failed nested builder returns null, which `set_item` reports as false, so the chain stops with
// that builder's error still set.
PyObject* memory_item_to_py(const core::MemoryItem& item) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), k_id, str(item.id)) ||
      !set_item(d.get(), k_kind, str(core::memory_kind_name(item.kind))) ||
      !set_item(d.get(), k_namespace, namespace_to_py(item.ns)) ||
      !set_item(d.get(), k_payload, json_to_py(item.payload)) ||
      !set_item(d.get(), k_timestamp_ms, PyLong_FromLongLong(item.timestamp_ms)) ||
      !set_item(d.get(), k_tags, str_list(item.tags)))
    return nullptr;
  return d.release();
}

// The types are checked before the strings are read. A missing id is reported before an unknown
// scope: {"scope": "x"} gives "namespace missing id". {"scope": "team", "id": "t1"} gives the team
// namespace "t1".
std::expected<core::MemoryNamespace, std::string> namespace_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("memory namespace must be an object"));
  auto scope = value.find("scope");
  if (scope == value.end() || !scope->is_string()) return std::unexpected(std::string("namespace missing scope"));
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::unexpected(std::string("namespace missing id"));
  const auto& s = scope->get_ref<const std::string&>();
  std::string ident = id->get<std::string>();
  if (s == "agent") return core::MemoryNamespace::agent(std::move(ident));
  if (s == "team") return core::MemoryNamespace::team(std::move(ident));
  if (s == "org") return core::MemoryNamespace::org(std::move(ident));
  return std::unexpected(fmt::format("unknown namespace scope {}", nuvro::quoted(s)));
}

// Lock held. Raises the same text as a ValueError; if the message itself cannot be made, the error
// from that stays set.
std::optional<core::MemoryNamespace> namespace_from_json_py(const Json& value) {
  auto ns = namespace_from_json(value);
  if (ns) return std::move(*ns);
  Ref msg = Ref::steal(str(ns.error()));
  if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
  return std::nullopt;
}

}  // namespace nuvro::py
