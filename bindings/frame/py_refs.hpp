#pragma once
// Python references held inside engine values, shown to the cyclic collector.
//
// An engine object backed by Python (a Callable over a function, a guest adapter, a Python
// strategy) implements PyRefHolder; an engine object built over others (a decorator, a retriever
// over its base, a strategy over its store) is a base::Composite showing its parts. The binding
// of a class whose value leads to such objects visits them from its traverse slot, walking down
// through composites to the holders. The collector subtracts one per visit, so a reference may
// be visited only by the one object that owns it: every link from the Python object to the
// reference must be unshared. A shared_ptr with another owner (a second Python object, a running
// task, the guest registry) ends the walk there; the reference is then kept alive from outside
// the cycle anyway, or the cycle is collected once the other owner lets go.
#include <memory>
#include <typeinfo>
#include <vector>

#include "bindings/frame/gil.hpp"
#include "bindings/frame/python.hpp"
#include "engine/base/parts.hpp"

namespace nuvro::py {

class PyRefHolder : public base::Composite {
 public:
  // Calls `visit` on each Python object this holder owns outright; stops at the first non-zero.
  virtual int traverse_py(visitproc visit, void* arg) const = 0;
  // A holder's parts are Python's: the walk ends in traverse_py.
  int visit_parts(base::PartVisitor&) const final { return 0; }

 protected:
  ~PyRefHolder() = default;
};

// A part the engine shows only by its static type (a function object, say), recognised by the
// file that made it: `visit` goes on into it. Registered once, at start-up.
using OpaquePartVisit = int (*)(const void* part, visitproc visit, void* arg);
bool add_opaque_part(const std::type_info& type, OpaquePartVisit visit);

// The walk from one owner down to the Python references: through each part while it has no
// other owner, into holders' traverse_py.
class PyPartWalk final : public base::PartVisitor {
 public:
  PyPartWalk(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}
  // What `c` holds, its owner being the caller alone.
  int walk(const base::Composite& c) {
    if (const auto* h = dynamic_cast<const PyRefHolder*>(&c)) return h->traverse_py(visit_, arg_);
    return c.visit_parts(*this);
  }

 private:
  int part(const base::Composite& c, long owners) override { return owners == 1 ? walk(c) : 0; }
  int opaque(const void* p, const std::type_info& type, long owners) override;

  visitproc visit_;
  void* arg_;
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
// caller's share is the only one, through the object's parts when it is a composite.
template <class T>
int visit_owned(const std::shared_ptr<T>& p, visitproc visit, void* arg) {
  PyPartWalk walk(visit, arg);
  return walk(p);
}
// Each element of a range of shared engine objects.
template <class Range>
int visit_each_owned(const Range& range, visitproc visit, void* arg) {
  PyPartWalk walk(visit, arg);
  return walk.each(range);
}

// The Python-backed parts an engine value was built from (the adapters behind an Agent or a
// Harness), kept beside the value so its binding can visit them: the engine value does not show
// what it holds. `seal` records how many owners each part has once the value is built (the value
// and this list); a part is visited only while that count holds.
class PyRefParts {
 public:
  template <class T>
  void add(const std::shared_ptr<T>& p) {
    if (const auto* c = dynamic_cast<const base::Composite*>(p.get()))
      parts_.push_back({std::shared_ptr<const base::Composite>(p, c), 0});
  }
  void seal() {
    for (auto& part : parts_) part.owners = part.p.use_count();
  }
  int traverse(visitproc visit, void* arg) const {
    PyPartWalk walk(visit, arg);
    for (const auto& part : parts_)
      if (part.p.use_count() == part.owners)
        if (int r = walk.walk(*part.p)) return r;
    return 0;
  }

 private:
  struct Part {
    std::shared_ptr<const base::Composite> p;
    long owners;
  };
  std::vector<Part> parts_;
};

}  // namespace nuvro::py
