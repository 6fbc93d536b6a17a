/*
 * Runs a Python object's `repair` as an engine coroutine, in two stretches under the interpreter
 * lock with the await between them. The first builds the arguments and makes the call, leaving
 * either a handle in `returned` or a failure in `err`, which is acted on once the lock is let go.
 * The second turns the awaited value into text. Both guards are built with std::nothrow, so each
 * stretch asks `closing` whether the lock was really obtained before it touches Python.
 */
#include "bindings/guest/repair_model.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/args.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/call.hpp"

namespace nuvro::py {
namespace {

constexpr const char* kCallPrefix = "py repair: ";
constexpr const char* kResultPrefix = "py repair result: ";

CoreError failure(const char* prefix, std::string text) { return CoreError::internal(prefix + std::move(text)); }
CoreError failure(const char* prefix, const PyError& e) { return internal_error(prefix, e); }

std::optional<CoreError> closing(const GilGuard& gil, const char* prefix) {
  if (gil.ok()) return std::nullopt;
  return failure(prefix, "the Python interpreter is shutting down");
}

class GuestRepairModel final : public prompt::RepairModel, public PyRefHolder {
 public:
  explicit GuestRepairModel(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // The two views are not copied: their text must stay alive until the arguments are built, after
  // which Python has strings of its own.
  boost::asio::awaitable<Result<std::string>> repair(std::string_view original,
                                                     std::string_view hint) const override {
    // The adapter may be dropped while the call is in flight; the call keeps the target.
    std::shared_ptr<GuestTarget> target = target_;
    PyHandle returned;
    std::optional<CoreError> err;
    {
      GilGuard gil(std::nothrow);
      err = closing(gil, kCallPrefix);
      if (!err) {
        Ref r = call_guest_method(*target, "repair", Lacking::factory_else_target, [&] {
          // The lengths are passed along, so a NUL inside a text does not cut it short. Text that
          // is not UTF-8 makes the build give null with the error set.
          return Py_BuildValue("(s#s#)", original.data(), Py_ssize_t(original.size()), hint.data(),
                               Py_ssize_t(hint.size()));
        });
        if (r) returned = PyHandle::from(std::move(r));
        else err = failure(kCallPrefix, fetch_py_error());
      }
    }
    if (err) co_return fail(std::move(*err));
    Result<PyHandle> value = co_await await_if_coroutine(std::move(returned));
    if (!value) co_return fail(std::move(value.error()));

    GilGuard gil(std::nothrow);
    if (auto closed = closing(gil, kResultPrefix)) co_return fail(std::move(*closed));
    // Declared after `gil`, so it is destroyed before the guard on every return below.
    PyHandle held = std::move(*value);  // released here, under the lock
    std::string text;
    if (!convert(held.get(), text)) co_return fail(failure(kResultPrefix, fetch_py_error()));
    co_return text;
  }

 private:
  std::shared_ptr<GuestTarget> target_;
};

}  // namespace

prompt::RepairModelHandle make_guest_repair_model(GuestObject target) {
  return std::make_shared<const GuestRepairModel>(std::move(target));
}

}  // namespace nuvro::py
