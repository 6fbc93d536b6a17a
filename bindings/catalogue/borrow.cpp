/*
 * Turns a refusal code from try_borrow into a pending Python exception.
 */
#include "bindings/catalogue/borrow.hpp"

namespace nuvro::py {

bool raise_borrow_error(BorrowError e, PyObject* obj, const char* cls) {
  switch (e) {
    case BorrowError::None: return true;
    case BorrowError::Type: raise_type_mismatch(obj, cls); break;
    case BorrowError::MutablyBorrowed: PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); break;
    case BorrowError::Borrowed: PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); break;
  }
  // Refusals break to here with their exception set; borrow passes this false on.
  return false;
}

}  // namespace nuvro::py
