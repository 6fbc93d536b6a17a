// Test seams of the typed layer: one module function per shape it deduces, set on `core`, and the
// shapes it must deduce at compile time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/core_classes.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {
namespace {

using core::TokenBudget;
using detail::method_shape;
using detail::Recv;
using detail::types;

// ---- what the layer deduces --------------------------------------------------------------------

struct Probe {
  int read(std::string) const { return 0; }
  void write(int, double) {}
  int noexcept_read() const noexcept { return 0; }
};
[[maybe_unused]] int free_read(const Probe&, std::string) { return 0; }
[[maybe_unused]] void free_write(Probe&) {}
[[maybe_unused]] int no_receiver(Probe, int) { return 0; }
[[maybe_unused]] int by_pointer(const Probe*) { return 0; }

template <auto F, Recv R, class Params>
constexpr bool deduces = method_shape<Probe, F>::recv == R && std::is_same_v<typename method_shape<Probe, F>::Params, Params>;

static_assert(deduces<&Probe::read, Recv::Shared, types<std::string>>);
static_assert(deduces<&Probe::write, Recv::Exclusive, types<int, double>>);
static_assert(deduces<&Probe::noexcept_read, Recv::Shared, types<>>);
static_assert(deduces<&free_read, Recv::Shared, types<std::string>>);
static_assert(deduces<&free_write, Recv::Exclusive, types<>>);
// A value taken by copy or through a pointer is a parameter, not the receiver.
static_assert(deduces<&no_receiver, Recv::None, types<Probe, int>>);
static_assert(deduces<&by_pointer, Recv::None, types<const Probe*>>);

// ---- routines --------------------------------------------------------------------------------

// Every plain conversion, one optional with a default, one keyword-only.
std::string plain(std::string text, std::int32_t count, bool flag, std::optional<double> scale) {
  return fmt::format("{}|{}|{}|{}", text, count, flag, scale ? fmt::format("{}", *scale) : "None");
}

std::vector<std::int64_t> reversed(std::vector<std::int64_t> items) { return {items.rbegin(), items.rend()}; }

std::optional<std::string> maybe(std::optional<std::string> value) { return value; }

// The argument itself, or "absent" when the optional one was left out.
PyObject* raw(PyObject* obj) { return obj ? Py_NewRef(obj) : to_py("absent"); }

PyObject* none() { Py_RETURN_NONE; }

// "core": an engine error; "python": a Python error already set; anything else: success.
Result<void> engine_failure(std::string kind) {
  if (kind == "core") return fail(CoreError::internal("engine said no"));
  return {};
}
PyResult<std::string> python_failure(std::string kind) {
  if (kind == "python") {
    PyErr_SetString(PyExc_LookupError, "python said no");
    return raised();
  }
  return kind;
}

// A copy in, a new instance out: the argument is left as it was.
Obj<TokenBudgetClass> copied(Val<TokenBudgetClass> budget) {
  budget.value.remaining += 1;
  return {budget.value};
}

// A shared and an exclusive borrow at once: one object passed as both is refused.
std::uint32_t both(const SharedRef<TokenBudgetClass>& reader, const ExclusiveRef<TokenBudgetClass>& writer) {
  writer->remaining = reader->remaining + writer->remaining;
  return writer->remaining;
}

std::vector<Obj<TokenBudgetClass>> budgets(std::vector<std::uint32_t> totals) {
  std::vector<Obj<TokenBudgetClass>> out;
  for (std::uint32_t t : totals) out.push_back({TokenBudget(t)});
  return out;
}

Json json_echo(Json value) { return value; }

// ---- the routine descriptions --------------------------------------------------------------------

// A class of the table as "submodule.Name", with "[step]" when another step adds it; "object" for
// a Python object as it is; None for a plain value.
PyObject* class_text(int id) {
  if (id == detail::kAnyObject) return PyUnicode_FromString("object");
  if (id < 0) Py_RETURN_NONE;
  const ClassSpec& s = class_spec(ClassId(id));
  std::string text = fmt::format("{}.{}", s.submodule, s.name);
  if (std::string_view(s.step) != s.submodule) text += fmt::format("[{}]", s.step);
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// [(owner, name, receiver, result, [param, ...]), ...]: owner and result as class_text gives them,
// receiver "none", "shared" or "exclusive".
PyObject* routines() {
  const auto& all = detail::routines();
  Ref list = Ref::steal(PyList_New(Py_ssize_t(all.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const detail::RoutineInfo& r = all[i];
    Ref params = Ref::steal(PyList_New(Py_ssize_t(r.params.size())));
    if (!params) return nullptr;
    for (std::size_t j = 0; j < r.params.size(); ++j) {
      PyObject* p = class_text(r.params[j]);
      if (!p) return nullptr;
      PyList_SET_ITEM(params.get(), Py_ssize_t(j), p);
    }
    const char* receiver = r.receiver == Recv::Shared ? "shared" : r.receiver == Recv::Exclusive ? "exclusive" : "none";
    Ref owner = Ref::steal(class_text(r.owner));
    Ref result = Ref::steal(class_text(r.result));
    if (!owner || !result) return nullptr;
    PyObject* row = Py_BuildValue("(OssOO)", owner.get(), r.name, receiver, result.get(), params.get());
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), row);
  }
  return list.release();
}

PyMethodDef g_typed_seams[] = {
    function<&plain>("_test_typed_plain", {"text", "count", "flag"}, 1, {"scale"}),
    function<&reversed>("_test_typed_reversed", {"items"}),
    function<&maybe>("_test_typed_maybe", {"value"}, 0),
    function<&raw>("_test_typed_raw", {"obj"}, 0),
    function<&none>("_test_typed_none", {}),
    function<&engine_failure>("_test_typed_engine_failure", {"kind"}),
    function<&python_failure>("_test_typed_python_failure", {"kind"}),
    function<&copied>("_test_typed_copied", {"budget"}),
    function<&both>("_test_typed_both", {"reader", "writer"}),
    function<&budgets>("_test_typed_budgets", {"totals"}),
    function<&json_echo>("_test_typed_json", {"value"}),
    function<&routines>("_test_routines", {}),
};

}  // namespace

int add_typed_seams(PyObject* core) { return add_seam_functions(core, g_typed_seams); }

}  // namespace nuvro::py
