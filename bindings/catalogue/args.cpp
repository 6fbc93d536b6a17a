// The argument binder and the plain-value conversions.
#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/in_range.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace nuvro::py {

// A display text given whole wins over class and function names. Otherwise "TokenBudget" and
// "consume" give "TokenBudget.consume()", and a null class gives just "consume()".
std::string Params::display_name() const {
  if (display) return display;
  if (cls) return fmt::format("{}.{}()", cls, fn);
  return fmt::format("{}()", fn);
}

namespace {

// Sets the text as it stands, with no format expansion, so a '%' in it is harmless. The null
// result lets a caller that returns an object fail in one statement.
PyObject* type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// The keyword's UTF-8 text; empty view with no error when it cannot be encoded (it then matches
// no parameter, and the error text shows it through %U).
std::string_view keyword_text(PyObject* key) {
  Py_ssize_t n = 0;
  // The view points into the UTF-8 text cached in the str object, so it is valid only while the
  // key lives.
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return {};
  }
  return {s, std::size_t(n)};
}

// Slot index of the keyword: keyword-only names first, then positional ones; -1 for no match.
int match_keyword(const Params& p, std::string_view name) {
  // Null data marks a key without usable text. An empty keyword has non-null data and goes through
  // the comparison like any other.
  if (name.data() == nullptr) return -1;
  // Keyword-only names are stored after the positional ones: with two positional names, the second
  // keyword-only name is slot 3.
  for (std::size_t j = 0; j < p.n_keyword_only; ++j)
    if (name == p.names[p.n_positional + j]) return int(p.n_positional + j);
  for (std::size_t i = 0; i < p.n_positional; ++i)
    if (name == p.names[i]) return int(i);
  return -1;
}

bool bind_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** slots) {
  int slot = match_keyword(p, keyword_text(key));
  if (slot < 0) {
    std::string disp = p.display_name();
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", disp.c_str(), key);
    return false;
  }
  // A filled slot means the parameter was already given by position or by an earlier keyword. This
  // works only because bind stores the positional arguments first.
  if (slots[slot]) {
    type_error(fmt::format("{} got multiple values for argument '{}'", p.display_name(), p.names[slot]));
    return false;
  }
  slots[slot] = value;
  return true;
}

// Gives 'a' for one name, 'a' and 'b' for two, and 'a', 'b', and 'c' for three, with the comma
// before "and" only from three names on.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

// `out` must be fresh: the slots are not cleared here, and a leftover entry would be reported as a
// duplicate value. After a failure some slots may already be filled. The slots hold borrowed
// references, so they are good only as long as the call's own arguments.
bool bind(const Params& p, const CallArgs& call, BoundArgs& out) {
  PyObject** slots = out.slots_;
  const Py_ssize_t npos = p.n_positional;
  if (call.nargs > npos) {
    const char* verb = call.nargs == 1 ? "was" : "were";
    // The "from ... to" form appears only when some positional parameters are optional. "was" can
    // occur only for a routine that takes no positional arguments and got one.
    if (p.n_required == p.n_positional)
      type_error(fmt::format("{} takes {} positional arguments but {} {} given", p.display_name(), npos,
                             call.nargs, verb));
    else
      type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", p.display_name(),
                             p.n_required, npos, call.nargs, verb));
    return false;
  }
  // The check above guarantees nargs <= n_positional, so this stays inside the positional slots.
  for (Py_ssize_t i = 0; i < call.nargs; ++i) slots[i] = call.args[i];

  // In a fast call the keyword values follow the positional ones in the same array: for f(1, b=2),
  // nargs is 1 and the value of b is args[1].
  if (call.kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!bind_keyword(p, PyTuple_GET_ITEM(call.kwnames, k), call.args[call.nargs + k], slots)) return false;
  } else if (call.kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(call.kwargs, &pos, &key, &value))
      if (!bind_keyword(p, key, value, slots)) return false;
  }

  // With at least n_required positional arguments nothing can be missing. Otherwise the search
  // starts at nargs, since the slots before it are filled: with three required names a, b, c and
  // the call f(1, c=3), only 'b' is reported. Keyword-only parameters are never required and are
  // not looked at.
  if (call.nargs < p.n_required) {
    std::vector<const char*> missing;
    for (std::size_t i = std::size_t(call.nargs); i < p.n_required; ++i)
      if (!slots[i]) missing.push_back(p.names[i]);
    if (!missing.empty()) {
      type_error(fmt::format("{} missing {} required positional argument{}: {}", p.display_name(), missing.size(),
                             missing.size() == 1 ? "" : "s", quoted_names(missing)));
      return false;
    }
  }
  return true;
}

void argument_error(const char* name) {
  PyObject *type, *value, *tb;
  // Fetching clears the error indicator and hands over all three references; each path below must
  // give them back through PyErr_Restore or release them.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  // The error may still be a type with a bare message; the checks and str() below need a real
  // exception instance.
  PyErr_NormalizeException(&type, &value, &tb);
  // The type must match exactly. A subclass of TypeError would lose its class and attributes if it
  // were rebuilt as a plain TypeError.
  if (!value || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, tb);
    return;
  }
  std::string text = fmt::format("argument '{}': ", name);
  {
    // str() runs Python code and can fail, and its result may not encode as UTF-8. Either error is
    // cleared in favour of a placeholder, so the argument's name still reaches the caller.
    Ref s = Ref::steal(PyObject_Str(value));
    Py_ssize_t n = 0;
    const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (c) text.append(c, std::size_t(n));
    else {
      PyErr_Clear();
      text += "<unprintable TypeError object>";
    }
  }
  // The cause must be read before value is released. The old traceback is dropped with the old
  // error.
  PyObject* cause = PyException_GetCause(value);  // new reference or nullptr
  Py_DECREF(type);
  Py_DECREF(value);
  Py_XDECREF(tb);
  // "replace" keeps bytes that are not valid UTF-8 from turning into a decoding error here.
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
  PyObject* err = msg ? PyObject_CallOneArg(PyExc_TypeError, msg.get()) : nullptr;
  if (!err) {
    Py_XDECREF(cause);
    return;  // the failure to build the new error is what the caller sees
  }
  PyException_SetCause(err, cause);  // steals cause; also marks the context suppressed
  // PyErr_Restore takes over its references, so the shared type object needs a new one, while err
  // is simply handed over.
  PyErr_Restore(Py_NewRef(PyExc_TypeError), err, nullptr);
}

// ---- plain conversions -----------------------------------------------------------------------

namespace {

PyObject* overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return nullptr;
}

// Integers whose range lies inside the C long: __index__, then a range check.
template <class T>
bool convert_narrow(PyObject* o, T& out) {
  long v = PyLong_AsLong(o);
  // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
  // An int too large for a C long leaves here with CPython's own OverflowError text.
  if (v == -1 && PyErr_Occurred()) return false;
  // For uint8_t, 255 passes while 256 and -1 raise the error.
  if (v < long(std::numeric_limits<T>::min()) || v > long(std::numeric_limits<T>::max())) {
    overflow();
    return false;
  }
  out = T(v);
  return true;
}

// Any int outside T's range, past 64 bits included, gets the one OverflowError text.
template <class T>
bool convert_in_range(PyObject* o, T& out) {
  // Calls __index__ once and keeps the int, so both reads below see the same value. A float is
  // refused here with a TypeError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  int past = 0;
  // An int beyond 64 signed bits sets past to 1 or -1 and returns -1 without raising, so the code
  // below can choose the error text.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &past);
  if (v == -1 && !past && PyErr_Occurred()) return false;
  if (!past && v >= 0 && static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max()) {
    out = T(v);
    return true;
  }
  // Only a 64-bit T can hold more than long long does. 2^63 sets past to 1 and is read again as
  // unsigned; 2^64 fails that read too, and its error is cleared for the common text.
  if constexpr (sizeof(T) == sizeof(unsigned long long)) {
    if (past > 0) {  // the upper half of the unsigned range
      const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
      // 2^64 - 1 equals the error marker, so it is rejected only if an exception is pending.
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = T(u);
        return true;
      }
      PyErr_Clear();
    }
  }
  overflow();
  return false;
}

}  // namespace

// The InRange wrapper selects these overloads. A plain uint64_t target instead passes on CPython's
// own overflow text.
bool convert(PyObject* o, InRange<std::uint8_t>& out) { return convert_in_range(o, out.value); }
bool convert(PyObject* o, InRange<std::uint16_t>& out) { return convert_in_range(o, out.value); }
bool convert(PyObject* o, InRange<std::uint32_t>& out) { return convert_in_range(o, out.value); }
bool convert(PyObject* o, InRange<std::uint64_t>& out) { return convert_in_range(o, out.value); }

bool convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_type_mismatch(o, "PyString");
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // A str with a lone surrogate fails with UnicodeEncodeError, which is not a TypeError and so
  // gets no argument prefix.
  if (!s) return false;
  out.assign(s, std::size_t(n));
  return true;
}

bool convert(PyObject* o, bool& out) {
  // True and False are singletons, so identity is enough; 1, 0 and None are refused.
  if (o == Py_True) out = true;
  else if (o == Py_False) out = false;
  else {
    raise_type_mismatch(o, "PyBool");
    return false;
  }
  return true;
}

bool convert(PyObject* o, std::uint8_t& out) { return convert_narrow(o, out); }
bool convert(PyObject* o, std::uint16_t& out) { return convert_narrow(o, out); }
bool convert(PyObject* o, std::uint32_t& out) { return convert_narrow(o, out); }
bool convert(PyObject* o, std::int16_t& out) { return convert_narrow(o, out); }
bool convert(PyObject* o, std::int32_t& out) { return convert_narrow(o, out); }

bool convert(PyObject* o, std::int64_t& out) {
  // The long result is stored with no range check, so the build must stop where long is narrower
  // than 64 bits.
  static_assert(sizeof(long) == sizeof(std::int64_t));
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, std::uint64_t& out) {
  // PyLong_AsUnsignedLongLong accepts only int objects and does not call __index__ itself, so the
  // conversion is done first. Negative values raise OverflowError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, double& out) {
  // An exact float is read directly. Other objects go through __float__ or __index__, where -1.0
  // may be a value or an error.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, float& out) {
  double v = 0;
  if (!convert(o, v)) return false;
  out = float(v);
  return true;
}

bool convert(PyObject* o, std::filesystem::path& out) {
  // str and bytes come back unchanged, and a PathLike gives what its __fspath__ returns. A bytes
  // path is therefore refused below, and the mismatch is reported for the resulting object, not
  // for the argument itself.
  Ref fs = Ref::steal(PyOS_FSPath(o));
  if (!fs) return false;
  if (!PyUnicode_Check(fs.get())) {
    raise_type_mismatch(fs.get(), "PyString");
    return false;
  }
  // The file-system encoding with surrogateescape, so names that are not UTF-8 survive.
  Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!bytes) return false;
  out = std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.get()), std::size_t(PyBytes_GET_SIZE(bytes.get()))));
  return true;
}

bool convert(PyObject* o, DictArg& out) {
  if (!PyDict_Check(o)) {
    raise_type_mismatch(o, "PyDict");
    return false;
  }
  // No reference is taken, so the dict must not be used after the call's arguments are gone.
  out.dict = o;
  return true;
}

bool convert(PyObject* o, BytesArg& out) {
  if (!PyBytes_Check(o)) {
    raise_type_mismatch(o, "PyBytes");
    return false;
  }
  // Copies by length, so zero bytes are kept and the data does not depend on the Python object.
  out.data.assign(PyBytes_AS_STRING(o), std::size_t(PyBytes_GET_SIZE(o)));
  return true;
}

namespace detail {

bool check_list_argument(PyObject* o, Py_ssize_t& size_hint) {
  // A str is itself a sequence and would otherwise be taken as a list of its characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_type_mismatch(o, "Sequence");
    return false;
  }
  size_hint = PySequence_Size(o);
  // The length only sizes the reservation in convert_sequence, which reads items through an
  // iterator, so a failing __len__ is not an error here.
  if (size_hint < 0) {
    PyErr_Clear();
    size_hint = 0;
  }
  return true;
}

}  // namespace detail

}  // namespace nuvro::py
