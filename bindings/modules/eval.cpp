// The `eval` submodule: verdict and pairwise-choice names (scorers not bound yet).
#include <array>
#include <string>
#include <string_view>

#include "bindings/catalogue/typed.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

// One of a fixed set of names; compared by its text.
struct NamedChoice {
  std::string name;
  bool operator==(const NamedChoice&) const = default;
};

template <std::size_t N>
PyResult<NamedChoice> choose(std::string name, const std::array<std::string_view, N>& names,
                             std::string_view what) {
  for (auto n : names)
    if (n == name) return NamedChoice{std::move(name)};
  raise(PyExc_ValueError, std::string(what) + nuvro::quoted(name));
  return raised();
}

constexpr std::array<std::string_view, 3> kChoices = {"a", "b", "tie"};
constexpr std::array<std::string_view, 3> kVerdicts = {"approved", "rejected", "needs_review"};

struct PairwiseChoiceClass : PyClass<PairwiseChoiceClass, ClassId::eval_PairwiseChoice, NamedChoice> {
  static void define(TypeDef& t);
  static Py_hash_t hash(const NamedChoice& c) { return Py_hash_t(identifier_hash(c.name)); }
};

struct VerdictClass : PyClass<VerdictClass, ClassId::eval_Verdict, NamedChoice> {
  static void define(TypeDef& t);
  static Py_hash_t hash(const NamedChoice& c) { return Py_hash_t(identifier_hash(c.name)); }
};

PyResult<NamedChoice> choice_new(std::string name) {
  return choose(std::move(name), kChoices, "unknown pairwise choice: ");
}
PyResult<NamedChoice> verdict_new(std::string name) {
  return choose(std::move(name), kVerdicts, "unknown verdict: ");
}

template <std::size_t I>
Obj<PairwiseChoiceClass> choice_of() {
  return {NamedChoice{std::string(kChoices[I])}};
}

std::string choice_name(const NamedChoice& c) { return c.name; }
std::string choice_repr(const NamedChoice& c) { return "PairwiseChoice(" + nuvro::quoted(c.name) + ")"; }
std::string verdict_name(const NamedChoice& c) { return c.name; }
std::string verdict_repr(const NamedChoice& c) { return "Verdict(" + nuvro::quoted(c.name) + ")"; }

}  // namespace

void PairwiseChoiceClass::define(TypeDef& raw) {
  ClassDef<PairwiseChoiceClass> t(raw);
  t.doc("(name)", "");
  t.init<&choice_new>({"name"});
  t.def_static<&choice_of<0>>("a", {}, "a()\n--\n\n");
  t.def_static<&choice_of<1>>("b", {}, "b()\n--\n\n");
  t.def_static<&choice_of<2>>("tie", {}, "tie()\n--\n\n");
  t.getter<&choice_name>("name");
  t.repr<&choice_repr>();
}

void VerdictClass::define(TypeDef& raw) {
  ClassDef<VerdictClass> t(raw);
  t.doc("(name)", "");
  t.init<&verdict_new>({"name"});
  t.getter<&verdict_name>("name");
  t.repr<&verdict_repr>();
}

int register_eval_module(PyObject* parent) {
  Ref m = new_submodule("eval");
  if (!m) return -1;
  if (add_class<PairwiseChoiceClass>(m.get()) < 0 || add_class<VerdictClass>(m.get()) < 0 ||
      add_placeholder_class(m.get(), ClassId::eval_ScorerOutcome) < 0 ||
      add_placeholder_class(m.get(), ClassId::eval_AsyncScorer) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
