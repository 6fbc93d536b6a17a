#pragma once
// The classes of the `persona` submodule that other binding files take or give: the persona
// records and the three handles.
//
//   PyObject* p = PersonaClass::wrap(std::make_shared<prompt::StaticPersonaStrategy>("Ada"));
//   prompt::RenderedPersona r;
//   if (!extract_clone<RenderedPersonaClass>(obj, r)) return nullptr;
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/prompt/emphasis.hpp"
#include "engine/prompt/persona.hpp"

namespace nuvro::py {

struct StyleSpecClass : PyClass<StyleSpecClass, ClassId::persona_StyleSpec, prompt::StyleSpec> {
  static void define(TypeDef& t);
};

struct PersonaMetadataClass : PyClass<PersonaMetadataClass, ClassId::persona_PersonaMetadata, prompt::PersonaMetadata> {
  static void define(TypeDef& t);
};

struct TraitFragmentClass : PyClass<TraitFragmentClass, ClassId::persona_TraitFragment, prompt::TraitFragment> {
  static void define(TypeDef& t);
};

struct PersonaValueClass : PyClass<PersonaValueClass, ClassId::persona_PersonaValue, prompt::PersonaValue> {
  static void define(TypeDef& t);
};

struct RenderedPersonaClass : PyClass<RenderedPersonaClass, ClassId::persona_RenderedPersona, prompt::RenderedPersona> {
  static void define(TypeDef& t);
};

// Handles: no constructor, no members.
struct PersonaClass : PyClass<PersonaClass, ClassId::persona_Persona, prompt::PersonaStrategyHandle> {
  static void define(TypeDef& t);
  static int traverse(const prompt::PersonaStrategyHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

struct PersonaEmphasisClass : PyClass<PersonaEmphasisClass, ClassId::persona_PersonaEmphasis, prompt::EmphasisStrategyHandle> {
  static void define(TypeDef& t);
};

struct PersonaReconcilerClass
    : PyClass<PersonaReconcilerClass, ClassId::persona_PersonaReconciler, prompt::PersonaReconcilerHandle> {
  static void define(TypeDef& t);
  static int traverse(const prompt::PersonaReconcilerHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

}  // namespace nuvro::py
