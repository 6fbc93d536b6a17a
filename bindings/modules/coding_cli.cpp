// The `coding_cli` submodule: the coding-tool harness (headless runs, the cancel flag) and
// streams of its events.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/headless.hpp"
#include "engine/rt/mutex.hpp"

namespace nuvro::py {

namespace {

namespace cli = coding_cli;

struct PyCliHarness {
  std::shared_ptr<cli::CodingCliHarness> harness;
};

// One subscription, taken by one recv at a time in arrival order.
struct Subscription {
  explicit Subscription(rt::broadcast::Receiver<cli::CliEvent> r) : rx(std::move(r)) {}
  rt::AsyncMutex lock;
  rt::broadcast::Receiver<cli::CliEvent> rx;
};

struct PyCliEventStream {
  std::shared_ptr<Subscription> sub;
};

struct CodingCliHarnessClass : PyClass<CodingCliHarnessClass, ClassId::coding_cli_CodingCliHarness, PyCliHarness> {
  static void define(TypeDef& t);
};

struct CodingCliEventStreamClass
    : PyClass<CodingCliEventStreamClass, ClassId::coding_cli_CodingCliEventStream, PyCliEventStream> {
  static void define(TypeDef& t);
};

PyObject* event_dict(const std::optional<cli::CliEvent>& e) {
  if (!e) Py_RETURN_NONE;
  return json_to_py(cli::event_to_json(*e));
}

// ---- CodingCliHarness ----------------------------------------------------------------------

Obj<CodingCliHarnessClass> harness_local_default() { return {PyCliHarness{cli::local_default_harness()}}; }

std::vector<std::string> harness_vendors(const PyCliHarness& h) {
  std::vector<std::string> names;
  for (const auto& k : h.harness->vendor_kinds()) names.push_back(k.text());
  return names;
}

std::string harness_repr(const PyCliHarness& h) {
  return "CodingCliHarness(vendors=" + quoted_list(harness_vendors(h)) + ")";
}

Obj<CodingCliEventStreamClass> harness_events(const PyCliHarness& h) {
  return {PyCliEventStream{std::make_shared<Subscription>(h.harness->subscribe())}};
}

asio::awaitable<PyCompletion> headless_task(std::shared_ptr<cli::CodingCliHarness> harness, cli::CliRequest request) {
  auto run_op = cli::run_headless(std::move(harness), std::move(request));
  auto r = co_await std::move(run_op);
  co_return PyCompletion([r = std::move(r)]() -> PyObject* {
    if (!r) return raise(PyExc_RuntimeError, r.error().display());
    return json_to_py(cli::run_result_to_json(*r));
  });
}

// The request is read before the loop is looked up: a bad one raises even outside a loop.
PyObject* harness_run_headless(const PyCliHarness& h, Json request) {
  auto read = cli::CliRequest::deserialize(request);
  if (!read) return raise(PyExc_ValueError, "invalid CliRequest: " + read.error().message);
  return spawn_awaitable(headless_task(h.harness, std::move(*read)));
}

void harness_cancel(const PyCliHarness& h) { h.harness->cancel(); }

// ---- CodingCliEventStream ------------------------------------------------------------------

// The next event, skipping what the subscription lagged past; none once the channel is closed
// and drained.
asio::awaitable<PyCompletion> recv_task(std::shared_ptr<Subscription> sub) {
  std::optional<cli::CliEvent> got;
  {
    auto lock_op = sub->lock.lock();
    auto guard = co_await std::move(lock_op);
    for (;;) {
      auto recv_op = sub->rx.recv();
      auto r = co_await std::move(recv_op);
      if (r) {
        got = std::move(*r);
        break;
      }
      if (r.error().kind == rt::broadcast::RecvError::Kind::Closed) break;
    }
  }
  co_return PyCompletion([got = std::move(got)]() -> PyObject* { return event_dict(got); });
}

PyObject* stream_recv(const PyCliEventStream& s) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  // An event already waiting (or the end) completes here, without a runtime hop; a reader
  // queued on the lock keeps its turn, since try_lock refuses while anyone waits.
  if (auto guard = s.sub->lock.try_lock()) {
    for (;;) {
      auto r = s.sub->rx.try_recv();
      if (r) {
        guard->unlock();
        return done_future(loop.get(), event_dict(*r));
      }
      using Kind = rt::broadcast::TryRecvError::Kind;
      if (r.error().kind == Kind::Lagged) continue;
      if (r.error().kind == Kind::Closed) {
        guard->unlock();
        return done_future(loop.get(), event_dict(std::nullopt));
      }
      break;
    }
  }
  return spawn_awaitable(recv_task(s.sub));
}

}  // namespace

void CodingCliHarnessClass::define(TypeDef& raw) {
  ClassDef<CodingCliHarnessClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&harness_local_default>(
      "local_default", {},
      "local_default()\n--\n\nBuild a harness with the in-memory store, default vendors, and\n"
      "the local isolator. Use this for headless host execution.");
  t.def<&harness_vendors>("vendors", {}, "vendors($self)\n--\n\nList the wired-up vendor kinds as strings.");
  t.def<&harness_events>("events", {}, "events($self)\n--\n\nSubscribe to the harness's normalized event stream.");
  t.def<&harness_run_headless>("run_headless", {"request"},
                               "run_headless($self, request)\n--\n\n"
                               "Async: run a headless request and resolve to a result dict.");
  t.def<&harness_cancel>("cancel", {}, "cancel($self)\n--\n\nCooperative cancel for any in-flight headless run.");
  t.repr<&harness_repr>();
}

void CodingCliEventStreamClass::define(TypeDef& raw) {
  ClassDef<CodingCliEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {}, "recv($self)\n--\n\nAsync `recv()` \u2192 dict, or `None` once the stream closes.");
}

int register_coding_cli_module(PyObject* parent) {
  Ref m = new_submodule("coding_cli");
  if (!m) return -1;
  if (add_class<CodingCliHarnessClass>(m.get()) < 0 || add_class<CodingCliEventStreamClass>(m.get()) < 0 ||
      add_placeholder_class(m.get(), ClassId::coding_cli_InteractiveSession) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
