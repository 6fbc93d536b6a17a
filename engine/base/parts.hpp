#pragma once
// Engine objects built over other shared engine objects (a decorator over its callable, a
// retriever over its base, a strategy over its store) show those parts to a walk over what
// they hold. The binding layer walks it to find the Python objects held somewhere below, so the
// cyclic collector sees them; the engine itself never looks.
//
// A part is shown with its owner count: a walker that must not reach one object twice through
// two owners goes on only while the count is one.
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace nuvro::base {

class PartVisitor;

class Composite {
 public:
  // Calls `v` on each shared part this object holds; stops at the first non-zero answer.
  virtual int visit_parts(PartVisitor& v) const = 0;

 protected:
  ~Composite() = default;
};

class PartVisitor {
 public:
  // One part: a composite (or anything the walker knows by its dynamic type) goes to `part`,
  // anything else to `opaque` with its static type, which the walker may recognise.
  template <class T>
  int operator()(const std::shared_ptr<T>& p) {
    if (!p) return 0;
    if constexpr (std::is_polymorphic_v<T>) {
      if (const auto* c = dynamic_cast<const Composite*>(p.get())) return part(*c, p.use_count());
      return 0;
    } else {
      return opaque(static_cast<const void*>(p.get()), typeid(T), p.use_count());
    }
  }
  // Each element of a range of shared parts.
  template <class Range>
  int each(const Range& range) {
    for (const auto& p : range)
      if (int r = (*this)(p)) return r;
    return 0;
  }

 protected:
  ~PartVisitor() = default;
  virtual int part(const Composite& c, long owners) = 0;
  virtual int opaque(const void*, const std::type_info&, long) { return 0; }
};

}  // namespace nuvro::base
