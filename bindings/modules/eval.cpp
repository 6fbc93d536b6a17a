// The `eval` submodule: verdict and pairwise-choice names, scorer outcomes and the asynchronous
// scorer handle with the function that builds one over a registered Python scorer.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/eval.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/scorer.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

// One of a fixed set of names; compared by its text.
struct NamedChoice {
  // The C++ type does not limit its text. The fixed set is kept by the makers: choose() checks
  // names from Python, and choice_of takes them from kChoices.
  std::string name;
  bool operator==(const NamedChoice&) const = default;
};

template <std::size_t N>
PyResult<NamedChoice> choose(std::string name, const std::array<std::string_view, N>& names,
                             std::string_view what) {
  // The match is exact, including case: "tie" is accepted, "Tie" is not. `name` is moved only on a
  // match, so it is still intact for the error message below.
  for (auto n : names)
    if (n == name) return NamedChoice{std::move(name)};
  raise(PyExc_ValueError, std::string(what) + nuvro::quoted(name));
  return raised();
}

// The positions matter: choice_of<0>, <1> and <2> back the static functions a(), b() and tie().
// Reordering the array without changing those bindings would make a() return another choice.
constexpr std::array<std::string_view, 3> kChoices = {"a", "b", "tie"};
constexpr std::array<std::string_view, 3> kVerdicts = {"approved", "rejected", "needs_review"};

// Shares the value type NamedChoice with VerdictClass but has its own ClassId, so Python sees two
// separate classes.
struct PairwiseChoiceClass : PyClass<PairwiseChoiceClass, ClassId::eval_PairwiseChoice, NamedChoice> {
  static void define(TypeDef& t);
  // Hashes the same text that operator== compares, so equal choices land in the same dict or set
  // slot. A change to one needs the same change to the other.
  static Py_hash_t hash(const NamedChoice& c) { return Py_hash_t(identifier_hash(c.name)); }
};

struct VerdictClass : PyClass<VerdictClass, ClassId::eval_Verdict, NamedChoice> {
  static void define(TypeDef& t);
  static Py_hash_t hash(const NamedChoice& c) { return Py_hash_t(identifier_hash(c.name)); }
};

// The prefix ends with its colon and space because choose() appends the quoted name directly.
PyResult<NamedChoice> choice_new(std::string name) {
  return choose(std::move(name), kChoices, "unknown pairwise choice: ");
}
PyResult<NamedChoice> verdict_new(std::string name) {
  return choose(std::move(name), kVerdicts, "unknown verdict: ");
}

template <std::size_t I>
Obj<PairwiseChoiceClass> choice_of() {
  // Takes the text from the array at a compile-time index, so it needs no lookup and cannot raise
  // the unknown-name error.
  return {NamedChoice{std::string(kChoices[I])}};
}

std::string choice_name(const NamedChoice& c) { return c.name; }
std::string choice_repr(const NamedChoice& c) { return "PairwiseChoice(" + nuvro::quoted(c.name) + ")"; }
std::string verdict_name(const NamedChoice& c) { return c.name; }
std::string verdict_repr(const NamedChoice& c) { return "Verdict(" + nuvro::quoted(c.name) + ")"; }

using registry::ScorerOutcome;

// Stores the values as given: no range check on the score, and no check that `passed` and `score`
// agree.
ScorerOutcome outcome_new(bool passed, float score, std::string note) {
  return ScorerOutcome{passed, score, std::move(note)};
}

std::string outcome_repr(const ScorerOutcome& o) {
  // The flag prints in lower case, so a passing outcome starts with ScorerOutcome(passed=true;
  // this is not Python's True and the text cannot be evaluated back.
  return std::string("ScorerOutcome(passed=") + (o.passed ? "true" : "false") +
         ", score=" + float32_display(o.score) + ", note=" + nuvro::quoted(o.note) + ")";
}

// ---- AsyncScorer ------------------------------------------------------------------------------

// The key a scorer was built from and the scorer; immutable.
struct ScorerHandle {
  // Kept beside the scorer for the `key` attribute and the repr, so neither has to ask the scorer.
  std::string key;
  registry::AsyncScorerHandle scorer;
};

struct AsyncScorerClass : PyClass<AsyncScorerClass, ClassId::eval_AsyncScorer, ScorerHandle> {
  static void define(TypeDef& t);
  // A Python-backed scorer shows its object to the collector while this is its only owner.
  static int traverse(const ScorerHandle& h, visitproc visit, void* arg) {
    return visit_owned(h.scorer, visit, arg);
  }
};

std::string scorer_key(const ScorerHandle& h) { return h.key; }
std::string scorer_repr(const ScorerHandle& h) { return "AsyncScorer(key=" + nuvro::quoted(h.key) + ")"; }

// All parameters are by value, so the coroutine frame owns the scorer handle and both JSON trees.
// The scorer stays alive until the score is done, even if Python drops the AsyncScorer in the
// meantime.
asio::awaitable<Result<ScorerOutcome>> score_task(registry::AsyncScorerHandle scorer, Json expected, Json actual) {
  // score() gives a plain outcome, and co_return wraps it as a successful Result; this coroutine
  // builds no error Result itself.
  ScorerOutcome out = co_await scorer->score(std::move(expected), std::move(actual));
  co_return out;
}

// Both values are converted during the call (a refusal raises there); the awaitable resolves to
// a new ScorerOutcome.
PyObject* scorer_score(const ScorerHandle& h, Json expected, Json actual) {
  // Hands over a copy of the handle, not a reference to `h`, because `h` belongs to a Python
  // object that may be gone before the task ends.
  return future_into_py(score_task(h.scorer, std::move(expected), std::move(actual)),
                        [](ScorerOutcome&& o) { return ScorerOutcomeClass::wrap(std::move(o)); });
}

// The object registered under ("scorer", key) now; a later registration does not change it.
PyResult<Obj<AsyncScorerClass>> build_guest_async_scorer(std::string key) {
  // Unlike the factories in `embed`, this lookup leaves raising to the caller, hence the explicit
  // raise_not_registered below.
  GuestObject target = guest_lookup("scorer", key);
  if (!target) {
    raise_not_registered("scorer", key);
    return raised();
  }
  // `key` is used here and moved on the next line, so the two must stay in this order; the target,
  // in contrast, is given up to the scorer at once.
  registry::AsyncScorerHandle scorer = make_guest_async_scorer(key, std::move(target));
  return Obj<AsyncScorerClass>{ScorerHandle{std::move(key), std::move(scorer)}};
}

}  // namespace

void ScorerOutcomeClass::define(TypeDef& raw) {
  ClassDef<ScorerOutcomeClass> t(raw);
  t.doc("(passed, score, note=...)",
        "The Python view of a scorer's outcome: whether the actual value passed, a score and a\n"
        "note. `AsyncScorer.score` makes it, and Python code may build one itself.");
  // 2 required arguments: passed and score. The note may be left out, as the dots in the signature
  // text show.
  t.init<&outcome_new>({"passed", "score", "note"}, 2);
  t.field<&ScorerOutcome::passed>("passed");
  t.field<&ScorerOutcome::score>("score");
  t.field<&ScorerOutcome::note>("note");
  t.repr<&outcome_repr>();
}

void AsyncScorerClass::define(TypeDef& raw) {
  // No constructor is defined, so build_guest_async_scorer is the function here that makes
  // instances.
  ClassDef<AsyncScorerClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&scorer_key>("key");
  t.def<&scorer_score>("score", {"expected", "actual"},
                       "score($self, expected, actual)\n--\n\n"
                       "Score one expected/actual pair. Returns a Python coroutine that\n"
                       "resolves to a [`PyScorerOutcome`].");
  t.repr<&scorer_repr>();
}

void PairwiseChoiceClass::define(TypeDef& raw) {
  ClassDef<PairwiseChoiceClass> t(raw);
  t.doc("(name)", "");
  t.init<&choice_new>({"name"});
  // The index must match the position in kChoices: 0 is "a", 1 is "b", 2 is "tie".
  t.def_static<&choice_of<0>>("a", {}, "a()\n--\n\n");
  t.def_static<&choice_of<1>>("b", {}, "b()\n--\n\n");
  t.def_static<&choice_of<2>>("tie", {}, "tie()\n--\n\n");
  t.getter<&choice_name>("name");
  t.repr<&choice_repr>();
}

void VerdictClass::define(TypeDef& raw) {
  ClassDef<VerdictClass> t(raw);
  t.doc("(name)", "");
  // The constructor is the only way defined here to make a Verdict; there are no static shortcuts
  // as on PairwiseChoice.
  t.init<&verdict_new>({"name"});
  t.getter<&verdict_name>("name");
  t.repr<&verdict_repr>();
}

int register_eval_module(PyObject* parent) {
  Ref m = new_submodule("eval");
  if (!m) return -1;
  // Evaluated left to right, so the classes are added in this order and the first failure skips
  // the rest.
  if (add_class<PairwiseChoiceClass>(m.get()) < 0 || add_class<VerdictClass>(m.get()) < 0 ||
      add_class<ScorerOutcomeClass>(m.get()) < 0 || add_class<AsyncScorerClass>(m.get()) < 0)
    return -1;
  // Must be static: CPython's function objects point into this table after this function has
  // returned, and a table on the stack would be gone by then.
  static PyMethodDef kFns[] = {
      function<&build_guest_async_scorer>(
          "build_guest_async_scorer", {"key"},
          "build_guest_async_scorer(key)\n--\n\n"
          "Build an [`PyAsyncScorer`] from a previously-registered Python\n"
          "scorer factory. The key must have been registered via\n"
          "`nuvro_agents._native.guest.register_scorer_factory(key, target)`."),
  };
  if (add_functions(m.get(), kFns) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
