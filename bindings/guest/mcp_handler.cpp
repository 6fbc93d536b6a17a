/*
 * Answers MCP mock calls with a Python callable: the name and JSON arguments become Python
 * objects, the callable runs synchronously, and its result is converted back to JSON. Each failing
 * step leaves through one shared error path.
 */
#include "bindings/guest/mcp_handler.hpp"

#include <string>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"

namespace nuvro::py {

namespace {

class PyMcpHandler final : public host::McpMockHandler {
 public:
  explicit PyMcpHandler(PyHandle fn) : fn_(std::move(fn)) {}

  host::HostResult<Json> call(const std::string& name, const Json& args) override {
    GilGuard gil;  // held already by the waiting caller; this nests
    // Takes the pending Python error, so it must run right after the step that set it, with the
    // lock still held.
    auto failed = [] {
      PyError e = fetch_py_error();
      return host::fail(caused(host::HostError::message(host::HostError::Kind::Mcp, e.text), e));
    };
    Ref py_args = Ref::steal(json_to_py(args));
    if (!py_args) return failed();
    Ref py_name = Ref::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
    if (!py_name) return failed();
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(fn_.get(), py_name.get(), py_args.get(), nullptr));
    if (!result) return failed();
    if (PyCoro_CheckExact(result.get())) {
      // Never awaited here: closed now rather than warned about when collected.
      Ref closed = Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
      if (!closed) PyErr_WriteUnraisable(result.get());
    }
    std::optional<Json> out = py_to_json(result.get());
    if (!out) return failed();
    return std::move(*out);
  }

  // A borrowed reference, valid only while this handler lives.
  PyObject* object() const { return fn_.get(); }

 private:
  PyHandle fn_;
};

}  // namespace

std::shared_ptr<host::McpMockHandler> make_py_mcp_handler(PyHandle handler) {
  return std::make_shared<PyMcpHandler>(std::move(handler));
}

PyObject* py_mcp_handler_object(const host::McpMockHandler& h) {
  // The cast recognises handlers made here; a caller that keeps the object must take its own
  // reference.
  if (const auto* p = dynamic_cast<const PyMcpHandler*>(&h)) return p->object();
  return nullptr;
}

}  // namespace nuvro::py
