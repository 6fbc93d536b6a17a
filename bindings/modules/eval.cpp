// The `eval` submodule: verdict and pairwise-choice names and scorer outcomes.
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

// One scoring's result; no range is imposed on the score.
struct Outcome {
  bool passed = false;
  float score = 0.0f;
  std::string note;
};

struct ScorerOutcomeClass : PyClass<ScorerOutcomeClass, ClassId::eval_ScorerOutcome, Outcome> {
  static void define(TypeDef& t);
};

Outcome outcome_new(bool passed, float score, std::string note) {
  return Outcome{passed, score, std::move(note)};
}

std::string outcome_repr(const Outcome& o) {
  return std::string("ScorerOutcome(passed=") + (o.passed ? "true" : "false") +
         ", score=" + float32_display(o.score) + ", note=" + nuvro::quoted(o.note) + ")";
}

}  // namespace

void ScorerOutcomeClass::define(TypeDef& raw) {
  ClassDef<ScorerOutcomeClass> t(raw);
  t.doc("(passed, score, note=...)",
        "The Python view of a scorer's outcome: whether the actual value passed, a score and a\n"
        "note. `AsyncScorer.score` makes it, and Python code may build one itself.");
  t.init<&outcome_new>({"passed", "score", "note"}, 2);
  t.field<&Outcome::passed>("passed");
  t.field<&Outcome::score>("score");
  t.field<&Outcome::note>("note");
  t.repr<&outcome_repr>();
}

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
      add_class<ScorerOutcomeClass>(m.get()) < 0 ||
      add_placeholder_class(m.get(), ClassId::eval_AsyncScorer) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
