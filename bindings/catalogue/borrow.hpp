#pragma once
// Borrowing the engine value inside an instance for the length of one call.
//
//   SharedRef<C>     read access; the counter goes up by one while held. Refused with
//                    RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
//   ExclusiveRef<C>  change access (classes that are not frozen only); the counter is all ones
//                    while held. Refused with RuntimeError "Already borrowed" while any borrow is
//                    held.
//   extract_clone<C> a copy of the value (a new handle for classes holding a shared handle),
//                    made under a shared borrow that ends with the copy.
//
// Holders are locals of the calling routine: their destructors release the borrow on return, on
// raise and while a panic unwinds, and before an awaitable the routine returns reaches Python.
// Nothing waits: a conflict fails at once. An object of the wrong class gives the TypeError
// "'<qualname>' object cannot be converted to '<Class>'", whose text is built only when raised:
// try_borrow reports the refusal without raising, for routines that fall back to another form.
//
//   SharedRef<TokenBudgetClass> me;
//   if (!me.borrow(self)) return nullptr;        // receiver: the error goes out unchanged
//   std::uint32_t left = me->remaining;
//
// Arguments go through extract(...) in args.hpp, which adds the "argument 'x': " form.
#include <cstdint>
#include <utility>

#include "bindings/catalogue/pyclass.hpp"

namespace nuvro::py {

// Why a borrow was refused; nothing is raised until raise_borrow_error.
enum class BorrowError : std::uint8_t {
  None,
  Type,             // not an instance of the class (or a subtype)
  MutablyBorrowed,  // a shared borrow asked for while an exclusive one is held
  Borrowed,         // an exclusive borrow asked for while any borrow is held
};

// Sets the Python error for `e` (`cls` is the expected class name); returns false.
bool raise_borrow_error(BorrowError e, PyObject* obj, const char* cls);

namespace detail {
template <class C>
bool instance_of(PyObject* o) {
  PyTypeObject* tp = C::type_object();  // panics when the type object cannot be built
  return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp);
}
}  // namespace detail

template <class C>
class SharedRef {
 public:
  using Value = typename C::Value;

  SharedRef() = default;
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  SharedRef(SharedRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    if (this != &o) { reset(); obj_ = std::exchange(o.obj_, nullptr); }
    return *this;
  }
  ~SharedRef() { reset(); }

  // Borrows `o`, releasing what the holder held before; on refusal the holder is unchanged.
  BorrowError try_borrow(PyObject* o) {
    if (!detail::instance_of<C>(o)) return BorrowError::Type;
    if constexpr (!C::frozen) {
      auto& counter = C::cast(o)->borrow;
      if (counter == kExclusiveBorrow) return BorrowError::MutablyBorrowed;
      ++counter;
    }
    Py_INCREF(o);
    reset();
    obj_ = o;
    return BorrowError::None;
  }
  // As try_borrow, raising the refusal.
  bool borrow(PyObject* o) {
    BorrowError e = try_borrow(o);
    return e == BorrowError::None || raise_borrow_error(e, o, C::name());
  }

  void reset() {
    PyObject* o = std::exchange(obj_, nullptr);
    if (!o) return;
    if constexpr (!C::frozen) --C::cast(o)->borrow;
    Py_DECREF(o);
  }

  explicit operator bool() const { return obj_ != nullptr; }
  PyObject* object() const { return obj_; }
  const Value& get() const { return C::cast(obj_)->value; }
  const Value& operator*() const { return get(); }
  const Value* operator->() const { return &get(); }

 private:
  PyObject* obj_ = nullptr;
};

template <class C>
class ExclusiveRef {
  static_assert(!C::frozen, "frozen classes have no exclusive borrow");

 public:
  using Value = typename C::Value;

  ExclusiveRef() = default;
  ExclusiveRef(const ExclusiveRef&) = delete;
  ExclusiveRef& operator=(const ExclusiveRef&) = delete;
  ExclusiveRef(ExclusiveRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  ExclusiveRef& operator=(ExclusiveRef&& o) noexcept {
    if (this != &o) { reset(); obj_ = std::exchange(o.obj_, nullptr); }
    return *this;
  }
  ~ExclusiveRef() { reset(); }

  BorrowError try_borrow(PyObject* o) {
    if (!detail::instance_of<C>(o)) return BorrowError::Type;
    auto& counter = C::cast(o)->borrow;
    if (counter != 0) return BorrowError::Borrowed;
    counter = kExclusiveBorrow;
    Py_INCREF(o);
    reset();
    obj_ = o;
    return BorrowError::None;
  }
  bool borrow(PyObject* o) {
    BorrowError e = try_borrow(o);
    return e == BorrowError::None || raise_borrow_error(e, o, C::name());
  }

  // Release sets the counter back to 0 outright.
  void reset() {
    PyObject* o = std::exchange(obj_, nullptr);
    if (!o) return;
    C::cast(o)->borrow = 0;
    Py_DECREF(o);
  }

  explicit operator bool() const { return obj_ != nullptr; }
  PyObject* object() const { return obj_; }
  Value& get() const { return C::cast(obj_)->value; }
  Value& operator*() const { return get(); }
  Value* operator->() const { return &get(); }

 private:
  PyObject* obj_ = nullptr;
};

// Shared borrow of a receiver (self of a method, getter or slot); the error goes out unchanged.
template <class C>
bool extract_ref(PyObject* o, SharedRef<C>& holder) { return holder.borrow(o); }
template <class C>
bool extract_mut(PyObject* o, ExclusiveRef<C>& holder) { return holder.borrow(o); }

// A copy of the value inside `o` (for handle classes: a new handle to the same engine object).
// Errors are not put in argument form; extract_arg in args.hpp does that.
template <class C>
bool extract_clone(PyObject* o, typename C::Value& out) {
  SharedRef<C> r;
  if (!r.borrow(o)) return false;
  out = *r;
  return true;
}

}  // namespace nuvro::py
