#pragma once
// A Python callable installed as an MCP bridge's mock handler: handler(name, args) under the
// interpreter lock, on the thread that waits for the call.
#include <memory>

#include "bindings/frame/gil.hpp"
#include "engine/host/mcp.hpp"

namespace nuvro::py {

// Any object is taken; whether it can be called shows on the first call. Arguments and result
// go through the JSON bridge; every failure is Mcp with the Python error's display ("Type:
// text"). A coroutine result is closed unawaited and fails the result's conversion.
std::shared_ptr<host::McpMockHandler> make_py_mcp_handler(PyHandle handler);

// The handler's Python object when `h` is one made above; else nullptr.
PyObject* py_mcp_handler_object(const host::McpMockHandler& h);

}  // namespace nuvro::py
