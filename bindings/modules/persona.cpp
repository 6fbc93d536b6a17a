// The `persona` submodule: the persona records, the personality models, the persona, emphasis and
// reconciler handles, and the functions that build them.
#include "bindings/classes/persona.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/guest/persona_python.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/prompt/emphasis.hpp"
#include "engine/prompt/persona_models.hpp"
#include "engine/prompt/persona_strategies.hpp"

namespace nuvro::py {
namespace {

// Exposes persona data and behaviour to Python in three shapes. Records are plain values copied in
// and out; MBTI types, cognitive functions and archetypes are values built by parsing a name;
// strategies, emphases and reconcilers are opaque handles obtained from module functions. Those
// functions wrap either an engine class or a Python object looked up by key, and a composite joins
// weighted persona handles through a reconciler. Each class describes itself in its define method,
// and register_persona_module adds the classes, then the functions, and finally attaches the
// submodule.
struct PersonaSetClass : PyClass<PersonaSetClass, ClassId::persona_PersonaSet, prompt::PersonaSet> {
  static void define(TypeDef& t);
};
// Constructed from Python by parsing its code, so a text that the engine's parser rejects raises
// ValueError and yields no object.
struct MbtiTypeClass : PyClass<MbtiTypeClass, ClassId::persona_MbtiType, prompt::MbtiType> {
  static void define(TypeDef& t);
};
struct CognitiveFunctionClass
    : PyClass<CognitiveFunctionClass, ClassId::persona_CognitiveFunction, prompt::CognitiveFunction> {
  static void define(TypeDef& t);
};
// Holds four cognitive functions by value, one for each named slot.
struct CognitiveStackClass : PyClass<CognitiveStackClass, ClassId::persona_CognitiveStack, prompt::CognitiveStack> {
  static void define(TypeDef& t);
};
struct ArchetypeClass : PyClass<ArchetypeClass, ClassId::persona_Archetype, prompt::Archetype> {
  static void define(TypeDef& t);
};
// Stateless: the one way traits are rendered.
struct DefaultTraitRenderer {};
// With no state behind it, the class offers just a constructor without arguments and a fixed repr.
struct TraitRendererClass : PyClass<TraitRendererClass, ClassId::persona_TraitRenderer, DefaultTraitRenderer> {
  static void define(TypeDef& t);
};

// The common repr of the records and personality models; the type V selects the engine's overload.
template <class V>
std::string show(const V& v) {
  return prompt::repr(v);
}

// Strips the argument wrappers from a converted list. The order is kept and the values are moved,
// so the wrappers must not be read afterwards; taking them by rvalue reference makes callers say
// so with std::move.
template <class C>
std::vector<typename C::Value> values(std::vector<Val<C>>&& vs) {
  std::vector<typename C::Value> out;
  out.reserve(vs.size());
  for (auto& v : vs) out.push_back(std::move(v.value));
  return out;
}

// A tuple of exactly n items; else the TypeError of the argument machinery. Lock held.
bool check_tuple(PyObject* o, Py_ssize_t n) {
  // PyTuple_Check also accepts subclasses, so a named tuple passes while a list of the right
  // length does not.
  if (!PyTuple_Check(o)) {
    raise_type_mismatch(o, "PyTuple");
    return false;
  }
  if (PyTuple_GET_SIZE(o) != n) {
    // For n of 3 and a pair, the message reads "expected tuple of length 3, but got tuple of
    // length 2".
    PyErr_Format(PyExc_TypeError, "expected tuple of length %zd, but got tuple of length %zd", n,
                 PyTuple_GET_SIZE(o));
    return false;
  }
  return true;
}

// ---- records -----------------------------------------------------------------------------

prompt::StyleSpec style_new(std::optional<std::string> tone, std::optional<std::string> register_,
                            std::optional<std::uint8_t> verbosity) {
  // An argument that is absent or None stays an empty optional, so the record can tell an unset
  // tone from one given as text. The trailing underscore in register_ avoids the C++ keyword.
  return prompt::StyleSpec{std::move(tone), std::move(register_), verbosity};
}

prompt::PersonaMetadata metadata_new(std::optional<std::string> framework) {
  prompt::PersonaMetadata m;
  // Only the framework can be given from Python; the rest of the metadata keeps its defaults.
  m.framework = std::move(framework);
  return m;
}

prompt::TraitFragment trait_new(std::string label, float weight, std::string description) {
  // Aggregate initialisation goes by position, so these three must stay in the order of the
  // struct's fields.
  return prompt::TraitFragment{std::move(label), weight, std::move(description)};
}

prompt::PersonaValue value_new(std::string identity, std::vector<Val<TraitFragmentClass>> salient_traits,
                               std::optional<Val<StyleSpecClass>> style,
                               std::optional<Val<PersonaMetadataClass>> metadata) {
  prompt::PersonaValue v;
  v.identity = std::move(identity);
  v.salient_traits = values(std::move(salient_traits));
  // An absent style or metadata leaves the default-built member in place, so a persona made from
  // an identity alone still has both and the getters need no empty case.
  if (style) v.style = std::move(style->value);
  if (metadata) v.metadata = std::move(metadata->value);
  return v;
}

prompt::RenderedPersona rendered_new(std::string identity, std::uint32_t estimated_tokens) {
  // Takes only the identity and the token estimate. Traits, style and metadata keep their defaults
  // on an object built from Python, although the class has getters for them.
  prompt::RenderedPersona r;
  r.identity = std::move(identity);
  r.estimated_tokens = estimated_tokens;
  return r;
}

// Serves both PersonaValue and RenderedPersona. Every call builds a new list of wrapped copies, so
// appending to the list that Python receives leaves the record as it was.
template <class V>
std::vector<Obj<TraitFragmentClass>> traits_of(const V& v) {
  std::vector<Obj<TraitFragmentClass>> out;
  out.reserve(v.salient_traits.size());
  for (const auto& t : v.salient_traits) out.push_back({t});
  return out;
}
// Wraps a copy of the nested style as a Python object. This is why style is registered as a getter
// and not as a plain field.
template <class V>
Obj<StyleSpecClass> style_of(const V& v) {
  return {v.style};
}
// The same for the nested metadata, again shared by the two persona records.
template <class V>
Obj<PersonaMetadataClass> metadata_of(const V& v) {
  return {v.metadata};
}

// One (entry id, label, baseline) tuple of a persona set.
struct EntryArg {
  prompt::PersonaEntry entry;
};
bool convert(PyObject* o, EntryArg& out) {
  // The length test must come first, because PyTuple_GET_ITEM does no bounds check. The inner
  // calls name py:: explicitly, since this overload hides the outer convert functions from
  // unqualified lookup. The chain stops at the first part that fails, so its error is the one
  // reported.
  return check_tuple(o, 3) && py::convert(PyTuple_GET_ITEM(o, 0), out.entry.id) &&
         py::convert(PyTuple_GET_ITEM(o, 1), out.entry.label) &&
         extract_clone<PersonaValueClass>(PyTuple_GET_ITEM(o, 2), out.entry.baseline);
}

PyResult<prompt::PersonaSet> persona_set_new(std::string, std::string version, std::vector<EntryArg>) {
  if (!version_from_py(version)) return raised();
  raise(PyExc_NotImplementedError,
        "PersonaSet construction not yet exposed: PersonaEntry is private in the persona crate");
  return raised();
}

// ---- personality models -------------------------------------------------------------------

template <auto Parse>
auto parsed(std::string text) -> PyResult<std::remove_cvref_t<decltype(*Parse(text))>> {
  // Parse is a template argument, so each engine parser gets a constructor function of its own
  // without any state to carry. The return type is deduced from what a successful parse holds,
  // stripped of const and reference.
  auto v = Parse(text);
  if (!v) {
    // The parser's own message becomes the text of the ValueError.
    raise(PyExc_ValueError, v.error());
    return raised();
  }
  return *v;
}

// Used both for the code or name getter and for str(), so the two give the same text.
template <class E>
std::string_view name_of(const E& e) {
  return prompt::name(e);
}

prompt::CognitiveStack stack_new(Val<CognitiveFunctionClass> dominant, Val<CognitiveFunctionClass> auxiliary,
                                 Val<CognitiveFunctionClass> tertiary, Val<CognitiveFunctionClass> inferior) {
  // Positional as well: the order dominant, auxiliary, tertiary, inferior must match the struct,
  // since all four have the same type and the compiler would not notice a swap.
  return prompt::CognitiveStack{dominant.value, auxiliary.value, tertiary.value, inferior.value};
}

// The member pointer is a template argument, so one body yields a separate plain getter for each
// of the four slots.
template <prompt::CognitiveFunction prompt::CognitiveStack::*Slot>
Obj<CognitiveFunctionClass> stack_slot(const prompt::CognitiveStack& s) {
  return {s.*Slot};
}

DefaultTraitRenderer trait_renderer_new() { return {}; }
// A constant is enough, since there is no state that could tell two renderers apart.
std::string trait_renderer_repr(const DefaultTraitRenderer&) { return "TraitRenderer(default)"; }

// ---- handles -------------------------------------------------------------------------------

std::string persona_repr(const prompt::PersonaStrategyHandle&) { return "Persona(strategy=<dyn>)"; }
// Fixed text: the repr does not ask the strategy behind the handle, which may be implemented in
// Python.
std::string emphasis_repr(const prompt::EmphasisStrategyHandle&) { return "PersonaEmphasis(strategy=<dyn>)"; }
std::string reconciler_repr(const prompt::PersonaReconcilerHandle&) { return "PersonaReconciler(<dyn>)"; }

// ---- persona strategies ----------------------------------------------------------------------

Obj<PersonaClass> static_persona_strategy(std::string identity) {
  return {std::make_shared<prompt::StaticPersonaStrategy>(std::move(identity))};
}

PyObject* mbti_persona_strategy(Val<MbtiTypeClass>, std::optional<Val<CognitiveStackClass>>,
                                std::optional<std::string>) {
  return raise(PyExc_NotImplementedError,
               "mbti_persona_strategy not yet wired: ExpressionLevel is private in the persona crate");
}

// Used when individuation is absent or None.
constexpr float kDefaultIndividuation = 0.5f;

Obj<PersonaClass> jungian_archetype_strategy(Val<ArchetypeClass> archetype, std::optional<Val<ArchetypeClass>> shadow,
                                             std::optional<float> individuation) {
  std::optional<prompt::Archetype> s;
  // Unwraps the optional argument into the optional the strategy takes; without a shadow it stays
  // empty.
  if (shadow) s = shadow->value;
  // The default replaces a missing value only: an explicit 0.0 stays 0.0, while None becomes 0.5.
  return {std::make_shared<prompt::JungianArchetypeStrategy>(archetype.value, s,
                                                             individuation.value_or(kDefaultIndividuation))};
}

// Read in this order, so the first bad score decides the error; missing or None is 0.5.
PyObject* big_five_persona_strategy(DictArg scores) {
  static constexpr std::array<const char*, 5> kTraits{"openness", "conscientiousness", "extraversion",
                                                      "agreeableness", "neuroticism"};
  for (const char* trait : kTraits) {
    Ref key = Ref::steal(PyUnicode_FromString(trait));
    if (!key) return nullptr;
    // Gives a borrowed reference, and null both for a missing key and for a failed lookup; the
    // error indicator tells the two apart on the next line.
    PyObject* v = PyDict_GetItemWithError(scores.dict, key.get());
    if (!v && PyErr_Occurred()) return nullptr;
    if (!v || v == Py_None) continue;
    // PyFloat_AsDouble signals failure with -1.0, which is also an ordinary number, so the result
    // counts as an error only when one is set.
    if (PyFloat_AsDouble(v) == -1.0 && PyErr_Occurred()) return nullptr;
  }
  return raise(PyExc_NotImplementedError,
               "big_five_persona_strategy not yet wired: BigFiveScores is private in the persona crate");
}

// One (Persona, weight) tuple of a composite.
struct LayerArg {
  prompt::PersonaLayer layer;
};
bool convert(PyObject* o, LayerArg& out) {
  // As with the entry tuples, the length is tested before any item is read. A first item that is
  // not a Persona fails before the weight is looked at.
  return check_tuple(o, 2) && extract_clone<PersonaClass>(PyTuple_GET_ITEM(o, 0), out.layer.strategy) &&
         py::convert(PyTuple_GET_ITEM(o, 1), out.layer.weight);
}

PyResult<Obj<PersonaClass>> composite_persona_strategy(std::vector<LayerArg> layers,
                                                       std::optional<std::string> reconciler_key) {
  prompt::PersonaReconcilerHandle reconciler;
  if (reconciler_key) {
    // A missing factory ends the call here, before any layer is moved. The kind is the one
    // persona_reconciler_from_factory uses, so one registration serves both.
    GuestObject target = require_guest_factory("persona_reconciler", *reconciler_key);
    if (!target) return raised();
    reconciler = make_py_persona_reconciler(std::move(target), *reconciler_key);
  } else {
    // The engine's weighted average stands in when no key is given, so the composite receives a
    // reconciler on either path.
    reconciler = std::make_shared<prompt::WeightedAverageReconciler>();
  }
  // Unwraps the layers in the order of the Python list. Each strategy handle is moved, not cloned
  // again, since the conversion already took its own share.
  std::vector<prompt::PersonaLayer> held;
  held.reserve(layers.size());
  for (auto& l : layers) held.push_back(std::move(l.layer));
  return Obj<PersonaClass>{std::make_shared<prompt::CompositePersonaStrategy>(std::move(held), std::move(reconciler))};
}

PyResult<Obj<PersonaClass>> persona_strategy_from_factory(std::string key) {
  // The lookup leaves a Python error behind when it finds nothing, and raised() only passes that
  // on.
  GuestObject target = require_guest_factory("persona", key);
  if (!target) return raised();
  // The Python object moves into the adapter, which then stands behind the same Persona handle as
  // the engine's own strategies and can be a layer of a composite.
  return Obj<PersonaClass>{make_py_persona_strategy(std::move(target))};
}

PyResult<Obj<PersonaReconcilerClass>> persona_reconciler_from_factory(std::string key) {
  GuestObject target = require_guest_factory("persona_reconciler", key);
  if (!target) return raised();
  // The key may be moved now because the lookup is done; the reconciler adapter takes it along
  // with the target.
  return Obj<PersonaReconcilerClass>{make_py_persona_reconciler(std::move(target), std::move(key))};
}

// ---- emphasis strategies ---------------------------------------------------------------------

template <class S>
Obj<PersonaEmphasisClass> emphasis() {
  // Covers the emphasis strategies that need no argument; the table below instantiates it for
  // three of them.
  return {std::make_shared<S>()};
}
Obj<PersonaEmphasisClass> goal_conditioned(std::string current_goal) {
  // The goal is fixed when the strategy is built; another goal means building another handle.
  return {std::make_shared<prompt::GoalConditioned>(std::move(current_goal))};
}
Obj<PersonaEmphasisClass> mood_state(float pressure) { return {std::make_shared<prompt::MoodState>(pressure)}; }

// The table needs static storage, because CPython function objects keep a pointer to their
// PyMethodDef. A number after the argument names says how many are required: 1 for
// composite_persona_strategy makes layers required and reconciler_key optional. Entries without it
// require all their arguments.
PyMethodDef g_persona_functions[] = {
    function<&static_persona_strategy>("static_persona_strategy", {"identity"},
                                       "static_persona_strategy(identity)\n--\n\n"),
    function<&mbti_persona_strategy>(
        "mbti_persona_strategy", {"mbti_type", "stack", "expression"}, 1, {},
        "mbti_persona_strategy(mbti_type, stack=None, expression=None)\n--\n\n"
        "Construct an MBTI strategy.\n\n"
        "Scaffold: `MbtiPersonaStrategy::new` requires `ExpressionLevel`,\n"
        "which is private to the persona crate. The factory validates the\n"
        "MBTI type input and returns `NotImplementedError` until the crate\n"
        "re-exports `ExpressionLevel`."),
    function<&jungian_archetype_strategy>(
        "jungian_archetype_strategy", {"archetype", "shadow", "individuation"}, 1, {},
        "jungian_archetype_strategy(archetype, shadow=None, individuation=None)\n--\n\n"
        "Build a persona strategy from a Jungian archetype.\n\n"
        "`archetype` and `shadow` are `Archetype` objects; the identity reads\n"
        "\"Archetype: <name>[ with <shadow> shadow] (individuation=<x.xx>)\".\n"
        "`individuation` is shown with two decimals and defaults to 0.5 when\n"
        "absent or None."),
    function<&big_five_persona_strategy>(
        "big_five_persona_strategy", {"scores"},
        "big_five_persona_strategy(scores)\n--\n\n"
        "Construct a Big Five persona strategy from a dict of scores.\n"
        "Keys: `openness`, `conscientiousness`, `extraversion`,\n"
        "`agreeableness`, `neuroticism`. Missing keys default to 0.5.\n\n"
        "Currently a scaffold: `BigFiveScores` is private to the persona\n"
        "crate. The factory validates input shape and returns\n"
        "`NotImplementedError` until the crate re-exports the score struct."),
    function<&composite_persona_strategy>(
        "composite_persona_strategy", {"layers", "reconciler_key"}, 1, {},
        "composite_persona_strategy(layers, reconciler_key=None)\n--\n\n"
        "Combine multiple persona strategies. Each entry is\n"
        "`(strategy, weight)`. If `reconciler_key` is provided, a\n"
        "Python-registered reconciler is looked up via\n"
        "`register_persona_reconciler_factory`; otherwise a\n"
        "`WeightedAverageReconciler` is used."),
    function<&persona_strategy_from_factory>(
        "persona_strategy_from_factory", {"key"},
        "persona_strategy_from_factory(key)\n--\n\n"
        "Look up a Python-registered persona factory and wrap it as a\n"
        "`PersonaStrategy` handle. Pair with\n"
        "`guest.register_persona_factory(key, target)`."),
    function<&emphasis<prompt::StaticEmphasis>>(
        "static_emphasis", {},
        "static_emphasis()\n--\n\n"
        "`StaticEmphasis` \u2014 preserve the persona unchanged each turn."),
    function<&emphasis<prompt::TaskAdaptive>>(
        "task_adaptive", {},
        "task_adaptive()\n--\n\n"
        "`TaskAdaptive` \u2014 heuristic mode tagging based on user prompt keywords."),
    function<&emphasis<prompt::AudienceAdaptive>>(
        "audience_adaptive", {},
        "audience_adaptive()\n--\n\n"
        "`AudienceAdaptive` \u2014 emphasis switches between \"expert\" and\n"
        "\"newcomer\" based on history length."),
    function<&goal_conditioned>(
        "goal_conditioned", {"current_goal"},
        "goal_conditioned(current_goal)\n--\n\n"
        "`GoalConditioned(current_goal)` \u2014 annotates identity with a goal\n"
        "label set by the harness."),
    function<&mood_state>(
        "mood_state", {"pressure"}, 0, {},
        "mood_state(pressure=0.0)\n--\n\n"
        "`MoodState(pressure)` \u2014 mood word inferred from pressure (0.0..1.0)."),
    function<&persona_reconciler_from_factory>("persona_reconciler_from_factory", {"key"},
                                               "persona_reconciler_from_factory(key)\n--\n\n"),
};

}  // namespace

// The define methods stand outside the unnamed namespace because a member can only be defined in a
// namespace that encloses its class, and this class is not declared in the unnamed one.
void StyleSpecClass::define(TypeDef& raw) {
  ClassDef<StyleSpecClass> t(raw);
  t.doc("(tone=None, register=None, verbosity=None)", "");
  // The 0 means that no argument is required, so StyleSpec() is a valid call.
  t.init<&style_new>({"tone", "register", "verbosity"}, 0);
  t.field<&prompt::StyleSpec::tone>("tone");
  // Python sees the name without the underscore, matching the keyword accepted by the constructor.
  t.field<&prompt::StyleSpec::register_>("register");
  t.field<&prompt::StyleSpec::verbosity>("verbosity");
  t.repr<&show<prompt::StyleSpec>>();
}

void PersonaMetadataClass::define(TypeDef& raw) {
  ClassDef<PersonaMetadataClass> t(raw);
  t.doc("(framework=None)", "");
  t.init<&metadata_new>({"framework"}, 0);
  t.field<&prompt::PersonaMetadata::framework>("framework");
  t.repr<&show<prompt::PersonaMetadata>>();
}

// All three arguments are required, as init is given no count here.
void TraitFragmentClass::define(TypeDef& raw) {
  ClassDef<TraitFragmentClass> t(raw);
  t.doc("(label, weight, description)", "");
  t.init<&trait_new>({"label", "weight", "description"});
  t.field<&prompt::TraitFragment::label>("label");
  t.field<&prompt::TraitFragment::weight>("weight");
  t.field<&prompt::TraitFragment::description>("description");
  t.repr<&show<prompt::TraitFragment>>();
}

void PersonaValueClass::define(TypeDef& raw) {
  ClassDef<PersonaValueClass> t(raw);
  t.doc("(identity, salient_traits=..., style=None, metadata=None)", "");
  // Only the identity is required; the remaining three can be left out.
  t.init<&value_new>({"identity", "salient_traits", "style", "metadata"}, 1);
  t.field<&prompt::PersonaValue::identity>("identity");
  // The nested values go through getters because each has to be wrapped as a Python object first,
  // while the identity is exposed straight from its member.
  t.getter<&traits_of<prompt::PersonaValue>>("salient_traits");
  t.getter<&style_of<prompt::PersonaValue>>("style");
  t.getter<&metadata_of<prompt::PersonaValue>>("metadata");
  t.repr<&show<prompt::PersonaValue>>();
}

void RenderedPersonaClass::define(TypeDef& raw) {
  ClassDef<RenderedPersonaClass> t(raw);
  t.doc("(identity, estimated_tokens)", "");
  t.init<&rendered_new>({"identity", "estimated_tokens"});
  t.field<&prompt::RenderedPersona::identity>("identity");
  t.field<&prompt::RenderedPersona::estimated_tokens>("estimated_tokens");
  // These three reuse the getter templates of PersonaValue, which works because both structs name
  // the members alike.
  t.getter<&traits_of<prompt::RenderedPersona>>("salient_traits");
  t.getter<&style_of<prompt::RenderedPersona>>("style");
  t.getter<&metadata_of<prompt::RenderedPersona>>("metadata");
  t.repr<&show<prompt::RenderedPersona>>();
}

void PersonaSetClass::define(TypeDef& raw) {
  ClassDef<PersonaSetClass> t(raw);
  t.doc("(id, version, entries=...)", "");
  t.init<&persona_set_new>({"id", "version", "entries"}, 2);
}

void MbtiTypeClass::define(TypeDef& raw) {
  ClassDef<MbtiTypeClass> t(raw);
  t.doc("(code)", "");
  // The constructor is the engine's parser wrapped by parsed, so which codes are accepted is
  // decided there and not in this module.
  t.init<&parsed<&prompt::parse_mbti_type>>({"code"});
  t.getter<&name_of<prompt::MbtiType>>("code");
  t.str<&name_of<prompt::MbtiType>>();
  t.repr<&show<prompt::MbtiType>>();
}

void CognitiveFunctionClass::define(TypeDef& raw) {
  ClassDef<CognitiveFunctionClass> t(raw);
  t.doc("(code)", "");
  t.init<&parsed<&prompt::parse_cognitive_function>>({"code"});
  t.getter<&name_of<prompt::CognitiveFunction>>("code");
  t.str<&name_of<prompt::CognitiveFunction>>();
  t.repr<&show<prompt::CognitiveFunction>>();
}

void CognitiveStackClass::define(TypeDef& raw) {
  ClassDef<CognitiveStackClass> t(raw);
  t.doc("(dominant, auxiliary, tertiary, inferior)", "");
  t.init<&stack_new>({"dominant", "auxiliary", "tertiary", "inferior"});
  // The keyword names in init, the member pointers and the attribute names must agree slot by
  // slot; nothing checks this, as the four getters have the same type.
  t.getter<&stack_slot<&prompt::CognitiveStack::dominant>>("dominant");
  t.getter<&stack_slot<&prompt::CognitiveStack::auxiliary>>("auxiliary");
  t.getter<&stack_slot<&prompt::CognitiveStack::tertiary>>("tertiary");
  t.getter<&stack_slot<&prompt::CognitiveStack::inferior>>("inferior");
  t.repr<&show<prompt::CognitiveStack>>();
}

void ArchetypeClass::define(TypeDef& raw) {
  ClassDef<ArchetypeClass> t(raw);
  t.doc("(name)", "");
  // Follows the same pattern as the two code-based classes, except that the argument and the
  // attribute are called name.
  t.init<&parsed<&prompt::parse_archetype>>({"name"});
  t.getter<&name_of<prompt::Archetype>>("name");
  t.str<&name_of<prompt::Archetype>>();
  t.repr<&show<prompt::Archetype>>();
}

void TraitRendererClass::define(TypeDef& raw) {
  ClassDef<TraitRendererClass> t(raw);
  t.doc("()", "");
  t.init<&trait_renderer_new>({});
  t.repr<&trait_renderer_repr>();
}

// A repr and no init: a Persona handle comes from one of the strategy functions above.
void PersonaClass::define(TypeDef& raw) { ClassDef<PersonaClass>(raw).repr<&persona_repr>(); }
void PersonaEmphasisClass::define(TypeDef& raw) { ClassDef<PersonaEmphasisClass>(raw).repr<&emphasis_repr>(); }
// Obtained through persona_reconciler_from_factory. A composite does not take this handle as an
// argument but a registry key.
void PersonaReconcilerClass::define(TypeDef& raw) {
  ClassDef<PersonaReconcilerClass>(raw).repr<&reconciler_repr>();
}

int register_persona_module(PyObject* parent) {
  Ref m = new_submodule("persona");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  // One instantiation of add_class per class, stored as plain function pointers. A new class has
  // to be listed here as well as defined, or Python will not find it in the module.
  static constexpr Add kClasses[] = {
      add_class<StyleSpecClass>,       add_class<PersonaMetadataClass>,   add_class<TraitFragmentClass>,
      add_class<PersonaValueClass>,    add_class<RenderedPersonaClass>,   add_class<PersonaSetClass>,
      add_class<MbtiTypeClass>,        add_class<CognitiveFunctionClass>, add_class<CognitiveStackClass>,
      add_class<ArchetypeClass>,       add_class<TraitRendererClass>,     add_class<PersonaClass>,
      add_class<PersonaEmphasisClass>, add_class<PersonaReconcilerClass>,
  };
  // Stops at the first failure with its error still set; m then releases the partly filled module.
  for (Add add : kClasses)
    if (add(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_persona_functions) < 0) return -1;
  // The last step, so the parent gets the submodule only once all classes and functions are in it.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
