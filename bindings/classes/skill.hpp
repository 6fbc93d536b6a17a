#pragma once
// The `Skill` class, for the binding files that hand out skills (the voice-input skill of `stt`).
#include "bindings/catalogue/pyclass.hpp"
#include "engine/prompt/skill.hpp"

namespace nuvro::py {

struct SkillClass : PyClass<SkillClass, ClassId::skill_Skill, prompt::Skill> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
