/*
 * Drives an agent SDK implemented by a Python object: requests become Python method calls, and
 * what comes back becomes engine messages, session handles or errors. The backend starts one-off
 * runs and opens sessions; a session is a string token passed as the first argument of its later
 * calls, and it shares the backend's target. Runs and session streams both end in a message stream
 * that pulls one item per call from a Python async iterator. Python objects are touched in short
 * blocks under the interpreter lock, and each block ends before a coroutine is awaited. Python
 * errors are fetched in the block where they arise and carried on as values prefixed with the step
 * that failed.
 */
#include "bindings/guest/agent_sdk.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/call.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using agent_sdk::AgentSdkError;
using agent_sdk::AgentSdkMessage;
using agent_sdk::SdkResult;

// Puts the step before the error's text, so a failure of `session_send` starts with "session_send:
// ", and hands the Python error itself to `caused` along with the message.
AgentSdkError step_error(std::string_view step, const PyError& e) {
  return caused(AgentSdkError::other(std::string(step) + ": " + e.text), e);
}

// A coroutine nobody will await is closed, so Python does not warn about it.
void close_if_coroutine(PyObject* o) {
  // Runs with an error already set, usually the failed `__aiter__` lookup. That error is put aside
  // while `close` is called and restored afterwards, so the caller reports it and not a failure of
  // `close`. Lock held.
  if (o && PyCoro_CheckExact(o)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref r = Ref::steal(PyObject_CallMethod(o, "close", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
}

// Lock held: `__aiter__` of what the call returned, or nullptr with the error set.
Ref async_iterator_of(Ref returned) {
  // An empty argument means the call before this one failed with its error set. Passing that
  // through lets callers check once, after this function, for both failures.
  if (!returned) return Ref();
  Ref it = Ref::steal(PyObject_CallMethod(returned.get(), "__aiter__", nullptr));
  // This is the path of a method written as `async def` without a `yield`: it returns a coroutine,
  // which has no `__aiter__`.
  if (!it) close_if_coroutine(returned.get());
  return it;
}

// Matches subclasses too. An error that carries no exception object does not count as the end of
// the stream.
bool is_stop_async_iteration(const PyError& e) {
  return e.exception && PyErr_GivenExceptionMatches(e.exception.get(), PyExc_StopAsyncIteration);
}

// Adapts a Python async iterator to the engine's stream. `it_` doubles as the state: set while the
// stream runs, empty once it has ended or failed, after which `next` gives the end without calling
// Python.
class PyMessageStream final : public agent_sdk::AgentSdkMessageStream {
 public:
  explicit PyMessageStream(PyHandle it) : it_(std::move(it)) {}

  asio::awaitable<std::optional<SdkResult<AgentSdkMessage>>> next() override {
    using Item = std::optional<SdkResult<AgentSdkMessage>>;
    if (!it_) co_return std::nullopt;
    PyHandle pending;
    {
      // The lock covers only the making of the awaitable. It must be gone before the `co_await`
      // below, since the coroutine may resume on another thread and the Python code needs the lock
      // to run.
      GilGuard gil;
      Ref aw = Ref::steal(PyObject_CallMethod(it_.get(), "__anext__", nullptr));
      if (!aw) co_return fail("__anext__", fetch_py_error());
      pending = PyHandle::from(std::move(aw));
    }
    CoroutineOutcome out = co_await await_coroutine(std::move(pending));
    // The awaitable never got to run, so the failure is reported under `__anext__`; an exception
    // raised while it ran is reported under "stream".
    if (out.kind == CoroutineOutcome::Kind::NotScheduled) co_return fail("__anext__", out.error);
    if (out.kind == CoroutineOutcome::Kind::Raised) {
      // StopAsyncIteration is how a Python async iterator says it is finished, so it becomes a
      // normal end and not an error.
      if (is_stop_async_iteration(out.error)) {
        end();
        co_return std::nullopt;
      }
      co_return fail("stream", out.error);
    }
    std::optional<Json> value;
    {
      GilGuard gil;
      value = py_to_json(out.value.get());
      if (!value) co_return fail("normalize", fetch_py_error());
      // Dropped here while the lock is still held; from now on only the JSON copy is used.
      out.value = PyHandle();
    }
    // Checked before the reader runs, because the reader would accept such a message. Both this
    // refusal and a reader error leave `it_` in place, so the next call goes on with the following
    // item.
    if (content_for_blocks(*value)) co_return refused("unknown field `content`, expected `blocks`");
    ReadResult<AgentSdkMessage> msg = agent_sdk::read_agent_sdk_message(*value);
    if (!msg) co_return refused(msg.error().message);
    co_return Item(std::move(*msg));
  }

 private:
  // An assistant message with its blocks under `content` would read as one with no blocks and
  // vanish without a trace: it is refused, so its author sees a note.
  static bool content_for_blocks(const Json& v) {
    // For example, {"type": "assistant", "content": []} is refused, while the same object with a
    // `blocks` key as well, or with another type, goes on to the reader.
    if (!v.is_object() || !v.contains("content") || v.contains("blocks")) return false;
    auto type = v.find("type");
    return type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "assistant";
  }
  // A message that could not be read: no event of its own, a note with why.
  static std::optional<SdkResult<AgentSdkMessage>> refused(const std::string& why) {
    // Returned as a value and not as an error, because an error would end the stream.
    agent_sdk::message::Unknown unknown;
    unknown.read_error = AgentSdkError::other("message: " + why).display();
    return SdkResult<AgentSdkMessage>(AgentSdkMessage(std::move(unknown)));
  }

  // The iterator goes for good; a handle dropped without the lock is released later.
  void end() { it_ = PyHandle(); }
  // Ends the stream before handing out the error, so the call after a failure gives nullopt.
  std::optional<SdkResult<AgentSdkMessage>> fail(std::string_view step, const PyError& e) {
    end();
    return SdkResult<AgentSdkMessage>(std::unexpected(step_error(step, e)));
  }

  // Empty once the stream is over.
  PyHandle it_;
};

using StringArgs = std::initializer_list<const std::string*>;

// Lock held: a tuple of str objects.
PyObject* str_tuple(StringArgs args) {
  // Slots not yet filled are null, which tuple deallocation accepts, so an early return frees the
  // partial tuple correctly. Bytes that are not valid UTF-8 make the conversion fail with a Python
  // error.
  Ref t = Ref::steal(PyTuple_New(Py_ssize_t(args.size())));
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const std::string* s : args) {
    PyObject* o = PyUnicode_FromStringAndSize(s->data(), Py_ssize_t(s->size()));
    if (!o) return nullptr;
    // Takes over the reference to `o`, so it is not released here.
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t.release();
}

// Calls `method` with the arguments and awaits what it returned; the value is dropped.
asio::awaitable<SdkResult<void>> call_and_await(SharedGuestTarget target, const char* method, PyHandle args) {
  PyHandle returned;
  {
    GilGuard gil;
    // The callback hands out a new reference to the tuple; the handle's own reference is dropped
    // on the next line, still under the lock.
    Ref r = call_guest_method(*target, method, Lacking::target, [&] { return args.ref().release(); });
    args = PyHandle();
    if (!r) co_return std::unexpected(step_error(method, fetch_py_error()));
    returned = PyHandle::from(std::move(r));
  }
  CoroutineOutcome out = co_await await_coroutine(std::move(returned));
  if (out.kind == CoroutineOutcome::Kind::NotScheduled) co_return std::unexpected(step_error(method, out.error));
  // The suffix tells a coroutine that raised from a call that failed: "session_close await: ..."
  // against "session_close: ...".
  if (out.kind == CoroutineOutcome::Kind::Raised)
    co_return std::unexpected(step_error(std::string(method) + " await", out.error));
  co_return SdkResult<void>{};
}

// Lock taken here: the arguments of a session call as a tuple.
SdkResult<PyHandle> args_of(const char* method, StringArgs args) {
  // Copies the strings into Python objects, so the tuple does not depend on the caller's strings
  // afterwards.
  GilGuard gil;
  Ref t = Ref::steal(str_tuple(args));
  if (!t) return std::unexpected(step_error(method, fetch_py_error()));
  return PyHandle::from(std::move(t));
}

// A session opened by the backend. It keeps the target alive by itself, so it can outlive the
// backend that made it.
class PyAgentSdkSession final : public agent_sdk::AgentSdkSessionHandle {
 public:
  PyAgentSdkSession(std::string token, SharedGuestTarget target) : token_(std::move(token)), target_(std::move(target)) {}

  const std::string& session_id() const override { return token_; }

  asio::awaitable<SdkResult<void>> send(std::string prompt) override {
    SdkResult<PyHandle> args = args_of("session_send", {&token_, &prompt});
    auto op = forward("session_send", std::move(args));
    co_return co_await std::move(op);
  }
  asio::awaitable<SdkResult<agent_sdk::MessageStreamBox>> stream() override {
    // Held to the end of the body, which is fine only because nothing is awaited here; a
    // `co_await` added below would suspend with the lock held.
    GilGuard gil;
    Ref r = call_guest_method(*target_, "session_stream", Lacking::target, [&] { return str_tuple({&token_}); });
    Ref it = async_iterator_of(std::move(r));
    if (!it) co_return std::unexpected(step_error("session_stream", fetch_py_error()));
    co_return std::make_unique<PyMessageStream>(PyHandle::from(std::move(it)));
  }
  asio::awaitable<SdkResult<void>> interrupt() override {
    SdkResult<PyHandle> args = args_of("session_interrupt", {&token_});
    auto op = forward("session_interrupt", std::move(args));
    co_return co_await std::move(op);
  }
  asio::awaitable<SdkResult<void>> set_permission_mode(std::string mode) override {
    SdkResult<PyHandle> args = args_of("session_set_mode", {&token_, &mode});
    auto op = forward("session_set_mode", std::move(args));
    co_return co_await std::move(op);
  }
  asio::awaitable<SdkResult<void>> set_model(std::string model) override {
    SdkResult<PyHandle> args = args_of("session_set_model", {&token_, &model});
    auto op = forward("session_set_model", std::move(args));
    co_return co_await std::move(op);
  }
  asio::awaitable<SdkResult<void>> close() override {
    SdkResult<PyHandle> args = args_of("session_close", {&token_});
    auto op = forward("session_close", std::move(args));
    co_return co_await std::move(op);
  }

 private:
  // Common path of the session calls that return nothing. Arguments that could not be built come
  // in as an error and are passed on without calling the Python method.
  asio::awaitable<SdkResult<void>> forward(const char* method, SdkResult<PyHandle> args) {
    if (!args) co_return std::unexpected(std::move(args.error()));
    SharedGuestTarget target = target_;
    asio::awaitable<SdkResult<void>> op = call_and_await(std::move(target), method, std::move(*args));
    co_return co_await std::move(op);
  }

  std::string token_;
  SharedGuestTarget target_;
};

class PyAgentSdkBackend final : public agent_sdk::AgentSdkBackend, public PyRefHolder {
 public:
  // The target is put in shared ownership because sessions and calls in flight hold on to it as
  // well.
  explicit PyAgentSdkBackend(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  // The target, while no session or call in flight shares it.
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  std::string_view name() const override { return "python"; }
  // Does not ask the Python object anything; a missing method shows up when it is first called.
  asio::awaitable<bool> check() override { co_return true; }

  asio::awaitable<SdkResult<agent_sdk::MessageStreamBox>> run(agent_sdk::QueryRequest request) override {
    // Serialized before the lock is taken, as this step needs no Python.
    Result<Json> options = agent_sdk::serialize_session_spec(request.options);
    if (!options) co_return std::unexpected(AgentSdkError::serialization(options.error().display()));
    GilGuard gil;
    Ref opts = Ref::steal(json_to_py(*options));
    Ref r;
    // If the options could not be converted, `r` stays empty and `async_iterator_of` passes the
    // pending error through, so it is reported under "run".
    if (opts)
      r = call_guest_method(*target_, "run", Lacking::target, [&] {
        return Py_BuildValue("(Os#)", opts.get(), request.prompt.data(), Py_ssize_t(request.prompt.size()));
      });
    Ref it = async_iterator_of(std::move(r));
    if (!it) co_return std::unexpected(step_error("run", fetch_py_error()));
    co_return std::make_unique<PyMessageStream>(PyHandle::from(std::move(it)));
  }

  // Calls the method under the lock, awaits its result without it, then takes the lock again to
  // read the token. The session is made only once the token is a valid string.
  asio::awaitable<SdkResult<agent_sdk::SessionHandleRef>> open_session(agent_sdk::SessionSpec spec,
                                                                       std::optional<std::string>) override {
    Result<Json> options = agent_sdk::serialize_session_spec(spec);
    if (!options) co_return std::unexpected(AgentSdkError::serialization(options.error().display()));
    PyHandle returned;
    {
      GilGuard gil;
      Ref opts = Ref::steal(json_to_py(*options));
      Ref r;
      if (opts) r = call_guest_method(*target_, "open_session", Lacking::target,
          [&] { return PyTuple_Pack(1, opts.get()); });
      if (!r) co_return std::unexpected(step_error("open_session", fetch_py_error()));
      returned = PyHandle::from(std::move(r));
    }
    CoroutineOutcome out = co_await await_coroutine(std::move(returned));
    if (out.kind == CoroutineOutcome::Kind::NotScheduled)
      co_return std::unexpected(step_error("open_session", out.error));
    if (out.kind == CoroutineOutcome::Kind::Raised)
      co_return std::unexpected(step_error("open_session await", out.error));
    std::string token;
    {
      GilGuard gil;
      PyObject* v = out.value.get();
      // The awaited value can be of any type. The error is raised and fetched at once, so it gets
      // the same form as one raised by Python code.
      if (!PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(v)->tp_name);
        out.value = PyHandle();
        co_return std::unexpected(step_error("session token", fetch_py_error()));
      }
      Py_ssize_t n = 0;
      // The buffer belongs to the str object, so it is copied into `token` before the value is
      // released. The conversion fails for a str with lone surrogates.
      const char* s = PyUnicode_AsUTF8AndSize(v, &n);
      if (!s) co_return std::unexpected(step_error("session token", fetch_py_error()));
      token.assign(s, std::size_t(n));
      out.value = PyHandle();
    }
    co_return std::make_shared<PyAgentSdkSession>(std::move(token), target_);
  }

 private:
  SharedGuestTarget target_;
};

}  // namespace

agent_sdk::BackendRef make_guest_agent_sdk_backend(GuestObject target) {
  return std::make_shared<PyAgentSdkBackend>(std::move(target));
}

}  // namespace nuvro::py
