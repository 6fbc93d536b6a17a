// Test seams of `parser`: the repair model fallback kind, which no public registration writes.
#include "bindings/testing/seams.hpp"

#include <string>

#include "bindings/catalogue/typed.hpp"
#include "bindings/guest/registry.hpp"

namespace nuvro::py {
namespace {

PyObject* test_register_fallback_repair_model(std::string key, PyObject* target) {
  guest_register("parser:repair_model", key, target);
  Py_RETURN_NONE;
}

PyMethodDef g_parser_seams[] = {
    function<&test_register_fallback_repair_model>("_test_register_fallback_repair_model", {"key", "target"}),
};

}  // namespace

int add_parser_seams(PyObject* parser) { return add_seam_functions(parser, g_parser_seams); }

}  // namespace nuvro::py
