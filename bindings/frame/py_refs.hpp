#pragma once
// Python references held inside engine values, shown to the cyclic collector.
//
// An engine object backed by Python (a Callable over a function, a guest adapter, a Python
// strategy) implements PyRefHolder; the binding of a class whose value leads to such objects
// visits them from its traverse slot. The collector subtracts one per visit, so a reference may
// be visited only by the one object that owns it: every link from the Python object to the
// reference must be unshared. A shared_ptr with another owner (a second Python object, a running
// task, the guest registry) ends the walk there; the reference is then kept alive from outside
// the cycle anyway, or the cycle is collected once the other owner lets go.
#include <memory>
#include <vector>

#include "bindings/frame/gil.hpp"
#include "bindings/frame/python.hpp"

namespace nuvro::py {

class PyRefHolder {
 public:
  // Calls `visit` on each Python object this holder owns outright; stops at the first non-zero.
  virtual int traverse_py(visitproc visit, void* arg) const = 0;

 protected:
  ~PyRefHolder() = default;
};

// A reference the caller owns alone.
inline int visit_ref(const PyHandle& h, visitproc visit, void* arg) {
  Py_VISIT(h.get());
  return 0;
}
// A shared reference, visited only while this share is its only owner.
inline int visit_ref(const SharedPy& s, visitproc visit, void* arg) {
  if (s && s.use_count() == 1) Py_VISIT(s->get());
  return 0;
}

// The Python references behind an engine object the caller shares in: visited only when the
// caller's share is the only one and the object is a PyRefHolder.
template <class T>
int visit_owned(const std::shared_ptr<T>& p, visitproc visit, void* arg) {
  if (!p || p.use_count() != 1) return 0;
  if (const auto* h = dynamic_cast<const PyRefHolder*>(p.get())) return h->traverse_py(visit, arg);
  return 0;
}

// The Python-backed parts an engine value was built from (the adapters behind an Agent or a
// Harness), kept beside the value so its binding can visit them: the engine value does not show
// what it holds. `seal` records how many owners each part has once the value is built (the value
// and this list); a part is visited only while that count holds.
class PyRefParts {
 public:
  template <class T>
  void add(const std::shared_ptr<T>& p) {
    if (const auto* h = dynamic_cast<const PyRefHolder*>(p.get()))
      parts_.push_back({std::shared_ptr<const PyRefHolder>(p, h), 0});
  }
  void seal() {
    for (auto& part : parts_) part.owners = part.p.use_count();
  }
  int traverse(visitproc visit, void* arg) const {
    for (const auto& part : parts_)
      if (part.p.use_count() == part.owners)
        if (int r = part.p->traverse_py(visit, arg)) return r;
    return 0;
  }

 private:
  struct Part {
    std::shared_ptr<const PyRefHolder> p;
    long owners;
  };
  std::vector<Part> parts_;
};

}  // namespace nuvro::py
