// Test seams of `host`: the wait on the host runtime reached directly.
#include <pthread.h>

#include <string>
#include <thread>

#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/host_wait.hpp"
#include "bindings/testing/seams.hpp"
#include "engine/rt/rt.hpp"

namespace nuvro::py {
namespace {

// `host._test_block_on_host(fn)` -> (same_thread, spawned_thread_name, fn()): a task driven
// by block_on_host spawns a child (which sleeps on a timer and names its thread), awaits it,
// then calls fn on the thread that waits, with the lock held as it always is there.

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

boost::asio::awaitable<std::string> child() {
  co_await rt::sleep(std::chrono::milliseconds(1));
  co_return thread_name();
}

boost::asio::awaitable<PyObject*> drive(PyObject* fn, std::thread::id caller) {
  auto handle = rt::spawn(child());
  auto joined = co_await handle.join();
  const bool same = std::this_thread::get_id() == caller;
  Ref result = Ref::steal(PyObject_CallNoArgs(fn));
  if (!result) co_return nullptr;
  co_return Py_BuildValue("(NNO)", PyBool_FromLong(same), to_py(joined ? *joined : std::string()), result.get());
}

PyObject* test_block_on_host(PyObject* fn) { return block_on_host(drive(fn, std::this_thread::get_id())); }

PyMethodDef g_host_seams[] = {
    function<&test_block_on_host>("_test_block_on_host", {"fn"}),
};

}  // namespace

int add_host_seams(PyObject* host) { return add_seam_functions(host, g_host_seams); }

}  // namespace nuvro::py
