// The `sandbox` submodule: a client over one sandbox harness, handles of its sandboxes, backend
// selections, toolchain profiles and the lifecycle event stream. Arguments and request dicts are
// read at the call; every method that reaches the backend returns an awaitable.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/enum_class.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/sandbox.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/rt/broadcast_next.hpp"
#include "engine/sandbox/event_writer.hpp"
#include "engine/sandbox/harness.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using sandbox::SandboxHarnessRef;

// A sandbox handle names its sandbox and holds the harness; every call looks the id up afresh.
struct SandboxHandle {
  // A plain string rather than a pointer into the registry, so the handle can outlive its sandbox.
  // After `destroy` the Python object still exists and still reports this id.
  std::string id;
  // Copied from the client, or from the parent handle after a fork, so the handle works without
  // the `SandboxClient` object that made it.
  SandboxHarnessRef harness;
};

// One subscription; one `recv` at a time takes from it, in the order they were made. The stream
// does not hold the harness, so it ends once the harness is gone.
struct EventStreamState {
  // Hands out the turns: a `recv` must hold its turn before it touches `rx`, which keeps two
  // pending reads from using the receiver at once.
  StreamReads<sandbox::SandboxEvent> reads;
  // Default-constructed with the state and assigned by `client_events` before the state reaches
  // Python, so a read never meets an unsubscribed receiver.
  rt::broadcast::Receiver<sandbox::SandboxEvent> rx;  // under reads' turn
};
using EventStreamHandle = std::shared_ptr<EventStreamState>;

// `define` registers no constructor, so handles are made by `client_create`, `client_attach` and
// `sandbox_fork`, which have an id and a harness to give.
struct SandboxClass : PyClass<SandboxClass, ClassId::sandbox_Sandbox, SandboxHandle> {
  static void define(TypeDef& t);
};
// Wraps a backend selection by value. It has no link to a harness until `client_create` passes it
// to one.
struct SandboxConfigClass : PyClass<SandboxConfigClass, ClassId::sandbox_SandboxConfig, sandbox::SandboxBackendSel> {
  static void define(TypeDef& t);
};
// Python holds a member as an int. `profile_of` turns it into the engine enum and `profile_value`
// into the wire text.
struct SandboxProfileClass : EnumClass<SandboxProfileClass, ClassId::sandbox_SandboxProfile, 5> {
  // `profile_of` casts a member's int straight to `sandbox::SandboxProfile`, so these names must
  // stay in step with the engine's enumerators. Swapping two of them would let Python ask for one
  // profile and get another, with no error.
  static constexpr std::array<const char*, 5> kMembers{"PythonOnly", "NpmOnly", "RustOnly", "PythonAndNpm",
                                                       "FullStack"};
  static void define(TypeDef& t);
};
// The payload is a shared pointer so that a pending `recv` can keep the receiver alive after
// Python drops the stream object.
struct SandboxEventStreamClass
    : PyClass<SandboxEventStreamClass, ClassId::sandbox_SandboxEventStream, EventStreamHandle> {
  static void define(TypeDef& t);
};

// The cast has no range check. Callers pass the int held by a `SandboxProfileClass` instance; a
// number straight from Python must not come here.
sandbox::SandboxProfile profile_of(int v) { return sandbox::SandboxProfile(v); }

// ---- errors and awaitables -------------------------------------------------------------------

PyObject* raise_sandbox_error(const sandbox::SandboxError& e) {
  // Named so that the buffer behind `c_str()` lives until PyErr_SetString has copied it.
  const std::string text = e.display();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  // Null with an exception set is CPython's failure signal, so a converter can return this call's
  // result directly.
  return nullptr;
}

// Adds an outer `Result` around the flow's own result. A sandbox error then arrives as an outer
// success holding an inner error, and so reaches the callback in `sandbox_future`, which picks the
// exception type, instead of counting as a failure of the awaitable machinery.
template <class T>
asio::awaitable<Result<sandbox::SandboxResult<T>>> carried(asio::awaitable<sandbox::SandboxResult<T>> task) {
  // `task` is taken by value, so it lives in this coroutine's frame for as long as the await needs
  // it.
  sandbox::SandboxResult<T> r = co_await std::move(task);
  co_return r;
}

// Runs a sandbox flow behind an awaitable: its value through `convert`, its error as RuntimeError.
template <class T, class Convert>
PyObject* sandbox_future(asio::awaitable<sandbox::SandboxResult<T>> task, Convert convert) {
  // The coroutine deals in C++ values alone; Python objects are built in the callback, after the
  // flow has ended. `convert` must therefore own what it needs, since the arguments of the
  // original call may be gone by then.
  return future_into_py(carried<T>(std::move(task)),
                        [convert = std::move(convert)](sandbox::SandboxResult<T>&& r) mutable -> PyObject* {
                          // Has to come before `*r`, which is valid only on success.
                          if (!r) return raise_sandbox_error(r.error());
                          // A `void` flow has no value to dereference, so its converter takes no
                          // argument. `sandbox_write_file` and `sandbox_destroy` use this branch
                          // to return None.
                          if constexpr (std::is_void_v<T>) return convert();
                          else return convert(std::move(*r));
                        });
}

// Shared by the one-shot run, `exec` and `run`, so all three resolve to a dict of the same shape,
// set by `exec_result_to_json`.
PyObject* result_dict(sandbox::ExecResult&& r) { return json_to_py(sandbox::exec_result_to_json(r)); }

// A request dict (or list) read at the call: ValueError with the reader's message.
std::optional<sandbox::ExecRequest> read_request(const Json& request) {
  auto r = sandbox::read_exec_request(request);
  if (!r) {
    const std::string text = "invalid ExecRequest: " + r.error().message;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    // An empty optional means that a Python exception is already set. Callers must return null at
    // once and not raise another.
    return std::nullopt;
  }
  return std::move(*r);
}

// ---- SandboxClient ---------------------------------------------------------------------------

Obj<SandboxClientClass> client_local_default() { return {sandbox::SandboxHarness::local_default()}; }

// The request is read before the awaitable exists, so a malformed dict raises ValueError at the
// call and not at the `await`. Only the result dict comes back: the caller gets no handle to the
// sandbox that ran it.
PyObject* client_run(const SandboxHarnessRef& h, Json request) {
  std::optional<sandbox::ExecRequest> req = read_request(request);
  if (!req) return nullptr;
  return sandbox_future(sandbox::harness_run_once(h, std::move(*req), std::nullopt, {}), &result_dict);
}

PyObject* client_create(const SandboxHarnessRef& h, Val<SandboxProfileClass> profile,
                        std::optional<Val<SandboxConfigClass>> config) {
  // Leaving out `config` gives the same selection as `SandboxConfig()` or `SandboxConfig.local()`,
  // since all three use `automatic()`.
  sandbox::SandboxBackendSel sel = config ? std::move(config->value) : sandbox::SandboxBackendSel::automatic();
  // The callback captures `h` by value because it runs after this function has returned, and the
  // new handle needs the harness. Of the returned info only the id is kept; later calls look up
  // the rest.
  return sandbox_future(
      sandbox::harness_create(h, profile_of(profile.value), std::move(sel), std::nullopt, std::nullopt),
      [h](sandbox::SandboxInfo&& info) { return SandboxClass::wrap({std::move(info.id), h}); });
}

// Runs at the call, without an awaitable. The check holds for that moment only: the sandbox may be
// destroyed right after, and later calls on the handle must cope with a missing id.
PyResult<Obj<SandboxClass>> client_attach(const SandboxHarnessRef& h, std::string sandbox_id) {
  if (!h->get(sandbox_id)) {
    const std::string text = "no such sandbox: " + sandbox_id;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return raised();
  }
  // The id is moved out last, because both the lookup and the error text above still read it.
  return Obj<SandboxClass>{{std::move(sandbox_id), h}};
}

// The subscription begins here, not at the first `recv`. Each call builds its own state, so two
// streams from one client have separate receivers and do not take events from each other.
Obj<SandboxEventStreamClass> client_events(const SandboxHarnessRef& h) {
  auto state = std::make_shared<EventStreamState>();
  state->rx = h->subscribe();
  return {std::move(state)};
}

// Counts the registry's entries at the moment of the call, so the number can be out of date as
// soon as another flow creates or destroys a sandbox.
std::size_t client_live_count(const SandboxHarnessRef& h) { return h->registry_len(); }
std::string client_backend(const SandboxHarnessRef& h) { return std::string(h->backend_name()); }
// The name is not quoted: a backend called `mock` shows as `SandboxClient(backend=mock)`.
std::string client_repr(const SandboxHarnessRef& h) { return "SandboxClient(backend=" + client_backend(h) + ")"; }

// ---- Sandbox ---------------------------------------------------------------------------------

PyObject* sandbox_exec(const SandboxHandle& s, Json request) {
  // Same reader and converter as `client_run`, but the request goes to the sandbox named by `s.id`
  // instead of a one-shot one.
  std::optional<sandbox::ExecRequest> req = read_request(request);
  if (!req) return nullptr;
  return sandbox_future(sandbox::harness_exec(s.harness, s.id, std::move(*req)), &result_dict);
}

// Builds the request in C++, so it skips `read_request` and cannot raise that function's
// ValueError. The command is passed on whole: `run("ls | wc -l")` gives language Bash and code `ls
// | wc -l`, while the other fields keep the defaults of `ExecRequest`.
PyObject* sandbox_run(const SandboxHandle& s, std::string command) {
  sandbox::ExecRequest req;
  req.language = sandbox::ExecLanguage::Bash;
  req.code = std::move(command);
  return sandbox_future(sandbox::harness_exec(s.harness, s.id, std::move(req)), &result_dict);
}

// bytes and bytearray are copied whole; other sequences item by item (0 to 255, a str refused).
bool read_data(PyObject* o, sandbox::Bytes& out) {
  if (PyBytes_Check(o)) {
    // Read as unsigned, so a byte 0xFF is stored as 255. The length comes from the object, so zero
    // bytes inside the data are kept.
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  // A bytearray can change after the call. Copying it now fixes the content before the write
  // starts.
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  // `[1, 2, 255]` becomes three bytes, while an item of 256 is refused. False means that an
  // exception is set, which the caller passes on.
  return extract(o, "data", out);
}

// `data` stays a raw object so that `read_data` can choose how to read it. The flow then owns the
// copied bytes and does not depend on the Python object.
PyObject* sandbox_write_file(const SandboxHandle& s, std::string path, PyObject* data) {
  sandbox::Bytes bytes;
  if (!read_data(data, bytes)) return nullptr;
  return sandbox_future(sandbox::harness_write_file(s.harness, s.id, std::move(path), std::move(bytes)),
                        [] { return Py_NewRef(Py_None); });
}

PyObject* sandbox_read_file(const SandboxHandle& s, std::string path) {
  return sandbox_future(sandbox::harness_read_file(s.harness, s.id, std::move(path)), [](sandbox::Bytes&& b) {
    // The explicit size keeps zero bytes inside the file. An empty file may give a null `data()`,
    // which CPython accepts with size 0 and turns into `b""`.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), Py_ssize_t(b.size()));
  });
}

PyObject* sandbox_fork(const SandboxHandle& s) {
  // The harness is copied into the callback because `s` is only a reference to the payload of a
  // Python object that may be gone when the fork completes. The new handle shares the parent's
  // harness but carries its own id.
  return sandbox_future(sandbox::harness_fork(s.harness, s.id), [h = s.harness](sandbox::SandboxInfo&& info) {
    return SandboxClass::wrap({std::move(info.id), h});
  });
}

PyObject* sandbox_snapshot(const SandboxHandle& s) {
  return sandbox_future(sandbox::harness_snapshot(s.harness, s.id),
                        [](std::string&& id) { return PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size())); });
}

// The handle itself is left unchanged: `id` and `repr` still work afterwards, as they read only
// the stored string.
PyObject* sandbox_destroy(const SandboxHandle& s) {
  return sandbox_future(sandbox::harness_destroy(s.harness, s.id), [] { return Py_NewRef(Py_None); });
}

const std::string& sandbox_id(const SandboxHandle& s) { return s.id; }
std::string sandbox_repr(const SandboxHandle& s) { return "Sandbox(id=" + s.id + ")"; }

// ---- SandboxConfig ---------------------------------------------------------------------------

sandbox::SandboxBackendSel config_new() { return sandbox::SandboxBackendSel::automatic(); }
Obj<SandboxConfigClass> config_local() { return {sandbox::SandboxBackendSel::automatic()}; }
Obj<SandboxConfigClass> config_mock() { return {sandbox::SandboxBackendSel::mock()}; }
// With no image the empty optional is passed on as it is, so the default is not chosen here.
Obj<SandboxConfigClass> config_docker(std::optional<std::string> image) {
  return {sandbox::SandboxBackendSel::docker(std::move(image))};
}
Obj<SandboxConfigClass> config_firecracker() { return {sandbox::SandboxBackendSel::firecracker()}; }
// Called `cluster` in Python and `remote` in the engine. The endpoint is only stored in the
// selection; this function does not parse it or connect to it.
Obj<SandboxConfigClass> config_cluster(std::string endpoint) {
  return {sandbox::SandboxBackendSel::remote(std::move(endpoint))};
}
std::string config_repr(const sandbox::SandboxBackendSel& sel) { return "SandboxConfig(" + sel.display() + ")"; }

// ---- SandboxProfile --------------------------------------------------------------------------

std::string profile_value(const int& v) { return std::string(sandbox::profile_wire_value(profile_of(v))); }

// Equal to a profile of the same value or to an int of it (any size); nothing else is comparable.
PyObject* profile_richcompare(PyObject* a, PyObject* b, int op) {
  // CPython calls this slot directly, without the argument handling of `def`, so the body runs
  // inside `guard` to keep C++ exceptions out of the interpreter's C code.
  return guard([&]() -> PyObject* {
    // Ordering operators end here, so `a < b` gives Python's usual TypeError.
    if ((op != Py_EQ && op != Py_NE) || !SandboxProfileClass::is_instance(a)) Py_RETURN_NOTIMPLEMENTED;
    const int mine = SandboxProfileClass::value(a);
    bool eq;
    if (SandboxProfileClass::is_instance(b)) {
      eq = mine == SandboxProfileClass::value(b);
    } else if (PyLong_Check(b)) {
      // The member becomes a Python int, rather than `b` a C int, because `b` may not fit.
      // Comparing a member of value 1 with `2**100` gives false here, where a conversion to C
      // would overflow. Since bool is a subclass of int, `True` equals the member of value 1.
      Ref own = Ref::steal(PyLong_FromLong(mine));
      if (!own) return nullptr;
      int r = PyObject_RichCompareBool(own.get(), b, Py_EQ);
      // The comparison has three outcomes: 1 for equal, 0 for different, and below zero for an
      // error whose exception must be passed on.
      if (r < 0) return nullptr;
      eq = r == 1;
    } else {
      // For a string, say, Python then tries the other operand and at last compares identity, so
      // `==` gives False without an error.
      Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
  });
}

// ---- SandboxEventStream ----------------------------------------------------------------------

PyObject* stream_recv(const EventStreamHandle& s) {
  // The first read callable borrows `s` and so may run only during this call. The second copies
  // the shared pointer, because it may wait long after the call and the stream object are gone.
  // Both skip lag, so a reader that fell behind is treated alike on either path.
  return spawn_read(
      reads_of(s), [&s] { return rt::broadcast::try_next_skipping_lag(s->rx); },
      [s] { return rt::broadcast::next_skipping_lag(s->rx); },
      [](std::optional<sandbox::SandboxEvent>&& e) -> PyObject* {
        // None marks the end of the stream, so a reading loop has to test for it before using the
        // value as a dict.
        if (!e) return Py_NewRef(Py_None);
        return record_to_py([&](auto& o) { sandbox::write_sandbox_event_fields(o, *e); });
      });
}

}  // namespace

// No constructor is registered; Python obtains a client through `local_default`. The names given
// to `def` stand for the parameters after the harness, in order, so renaming or moving one means
// changing the C++ function and the signature text too.
void SandboxClientClass::define(TypeDef& raw) {
  ClassDef<SandboxClientClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&client_local_default>("local_default", {},
                                      "local_default()\n--\n\n"
                                      "Build a client over the mock backend + best-fit scheduler. Runs\n"
                                      "cross-platform with no Docker or KVM.");
  t.def<&client_run>("run", {"request"},
                     "run($self, request)\n--\n\n"
                     "Async ephemeral one-shot: run an `ExecRequest` dict in a fresh sandbox\n"
                     "and resolve to the result dict.");
  // The 1 is the number of required arguments: `profile` must be given and `config` may be left
  // out.
  t.def<&client_create>("create", {"profile", "config"}, 1,
                        "create($self, profile, config=None)\n--\n\n"
                        "Async: provision a persistent `Sandbox` with the given profile and\n"
                        "optional backend config.");
  t.def<&client_attach>("attach", {"sandbox_id"},
                        "attach($self, sandbox_id)\n--\n\n"
                        "Build a `Sandbox` handle for an already-provisioned sandbox id (e.g. a\n"
                        "per-session workspace created by the agent-sdk harness over this same\n"
                        "client). Validates the id is live in this client's registry. Pure \u2014 no\n"
                        "provisioning, no await.");
  t.def<&client_events>("events", {}, "events($self)\n--\n\nSubscribe to the lifecycle event stream.");
  t.def<&client_live_count>("live_count", {}, "live_count($self)\n--\n\n");
  t.getter<&client_backend>("backend");
  t.repr<&client_repr>();
}

void SandboxClass::define(TypeDef& raw) {
  ClassDef<SandboxClass> t(raw);
  t.doc(nullptr, "A live sandbox in the harness registry.");
  t.getter<&sandbox_id>("id");
  t.def<&sandbox_exec>("exec", {"request"},
                       "exec($self, request)\n--\n\nAsync: run a full `ExecRequest` dict, resolve to a result dict.");
  t.def<&sandbox_run>("run", {"command"},
                      "run($self, command)\n--\n\nAsync: run a shell command (`Bash`), resolve to a result dict.");
  t.def<&sandbox_write_file>("write_file", {"path", "data"},
                             "write_file($self, path, data)\n--\n\nAsync: write bytes to a file in the sandbox.");
  t.def<&sandbox_read_file>("read_file", {"path"},
                            "read_file($self, path)\n--\n\nAsync: read a file from the sandbox as `bytes`.");
  t.def<&sandbox_fork>("fork", {},
                       "fork($self)\n--\n\nAsync: fork this sandbox into a new one (backs agent branch states).");
  t.def<&sandbox_snapshot>("snapshot", {},
                           "snapshot($self)\n--\n\nAsync: snapshot this sandbox, returning the snapshot id.");
  t.def<&sandbox_destroy>("destroy", {}, "destroy($self)\n--\n\nAsync: destroy and de-register this sandbox.");
  t.repr<&sandbox_repr>();
}

void SandboxConfigClass::define(TypeDef& raw) {
  ClassDef<SandboxConfigClass> t(raw);
  t.doc("()",
        "Backend / topology selection. `profile` is supplied separately to\n"
        "`SandboxClient.create`.");
  t.init<&config_new>({});
  t.def_static<&config_local>("local", {}, "local()\n--\n\nPick the most secure locally-available backend.");
  t.def_static<&config_mock>("mock", {}, "mock()\n--\n\nForce the deterministic in-memory mock backend.");
  // Zero required arguments, so `docker()` is valid.
  t.def_static<&config_docker>("docker", {"image"}, 0,
                               "docker(image=None)\n--\n\n"
                               "\"Insecure dev mode\" Docker backend, optionally with a specific image.");
  t.def_static<&config_firecracker>("firecracker", {},
                                    "firecracker()\n--\n\nLocal Firecracker (Linux + KVM) backend.");
  t.def_static<&config_cluster>("cluster", {"endpoint"},
                                "cluster(endpoint)\n--\n\n"
                                "Tier-3 cluster: route through the gRPC control plane at `endpoint`.");
  t.repr<&config_repr>();
}

void SandboxProfileClass::define(TypeDef& raw) {
  // This `define` hides the one in the base, so the base version must be called by name or the
  // enum's own setup would be skipped.
  EnumClass::define(raw);
  ClassDef<SandboxProfileClass> t(raw);
  t.getter<&profile_value>("value", "snake_case wire value (`python_only`, `full_stack`, \u2026).");
  // Installed as a raw slot, so the function receives plain `PyObject*` operands and checks their
  // types itself.
  t.slot(Py_tp_richcompare, &profile_richcompare);
}

void SandboxEventStreamClass::define(TypeDef& raw) {
  ClassDef<SandboxEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {}, "recv($self)\n--\n\nAsync `recv()` \u2192 dict, or `None` once the stream closes.");
}

// Returns 0 or -1 in CPython's manner, with the exception set on failure.
int register_sandbox_module(PyObject* parent) {
  Ref m = new_submodule("sandbox");
  if (!m) return -1;
  // The chain stops at the first failure, so no later call runs with an exception pending.
  // Attaching comes last: the parent never receives a half-filled module, and `Ref` releases it on
  // an early return.
  if (add_class<SandboxClientClass>(m.get()) < 0 || add_class<SandboxClass>(m.get()) < 0 ||
      add_class<SandboxConfigClass>(m.get()) < 0 || add_class<SandboxProfileClass>(m.get()) < 0 ||
      add_class<SandboxEventStreamClass>(m.get()) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
