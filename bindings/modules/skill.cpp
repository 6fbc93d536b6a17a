// The `skill` submodule: `Skill`, `SkillSet` and the two stock skill strategies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/skill.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/prompt/skill.hpp"

namespace nuvro::py {
namespace {

// Turns Python skills into engine values and builds skill sets and strategies from them. Lists of
// `Skill` objects pass through `values`, which strips the Python wrappers before the engine sees
// them. Both strategy functions return the same handle class, so Python code need not know which
// selection rule lies behind it. The keyword variant first merges the caller's dict into the
// skills and only then builds its strategy. Failures set a Python exception and return at once,
// before a set or strategy is made.
struct SkillSetClass : PyClass<SkillSetClass, ClassId::skill_SkillSet, prompt::SkillSet> {
  static void define(TypeDef& t);
};


// Consumes the wrappers and keeps their order. Duplicates stay and an empty list gives an empty
// vector, since nothing is checked here.
std::vector<prompt::Skill> values(std::vector<Val<SkillClass>>&& skills) {
  std::vector<prompt::Skill> out;
  out.reserve(skills.size());
  for (auto& s : skills) out.push_back(std::move(s.value));
  return out;
}

// The optional arguments that are None leave the defaults of `prompt::Skill` in place. `priority`
// is an 8-bit value, so it ranges from 0 to 255, with 5 when omitted.
prompt::Skill skill_new(std::string id, std::string name, std::string instruction_fragment,
                        std::optional<std::vector<std::string>> tool_overlay,
                        std::optional<Val<MemoryNamespaceClass>> memory_namespace,
                        std::optional<std::vector<std::string>> keywords, Or<std::uint8_t, 5> priority) {
  prompt::Skill s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.instruction_fragment = std::move(instruction_fragment);
  // Tests whether a list was given, not whether it has items: an empty list is still assigned.
  if (tool_overlay) s.tool_overlay = std::move(*tool_overlay);
  if (memory_namespace) s.memory_namespace = std::move(memory_namespace->value);
  if (keywords) s.keywords = std::move(*keywords);
  s.priority = priority.value;
  return s;
}

PyResult<prompt::SkillSet> skill_set_new(std::string id, std::string version, std::vector<Val<SkillClass>> skills) {
  // Parsed before the set is built, so a bad version string raises and no set is made.
  std::optional<Version> v = version_from_py(version);
  if (!v) return raised();
  return prompt::SkillSet{std::move(id), std::move(*v), values(std::move(skills))};
}

// Rendered from the parsed version, not from the string that the constructor received.
std::string skill_set_version(const prompt::SkillSet& s) { return s.version.to_string(); }

// Backs `len()`. A raw slot gets the bare object, so it must borrow the payload itself; -1 tells
// CPython that an exception is set, while an empty set gives 0.
Py_ssize_t skill_set_length(PyObject* self) {
  return guard([&]() -> Py_ssize_t {
    SharedRef<SkillSetClass> me;
    if (!me.borrow(self)) return -1;
    return Py_ssize_t(me->skills.size());
  });
}

// Gives `repr` a single function whose address can be a template argument; the call inside picks
// the overload for `Skill` or `SkillSet`.
template <class V>
std::string show(const V& v) {
  return prompt::repr(v);
}

Obj<SkillStrategyHandleClass> static_skill_strategy(std::vector<Val<SkillClass>> skills) {
  return {std::make_shared<prompt::StaticSkillStrategy>(values(std::move(skills)))};
}

// Only the entries of names the skills bear are read, so a bad entry under another name is
// never seen.
PyResult<Obj<SkillStrategyHandleClass>> keyword_skill_strategy(std::vector<Val<SkillClass>> skills,
                                                               DictArg keywords) {
  // The overrides are written into this vector before the strategy takes it, so the strategy
  // starts with the final keywords.
  std::vector<prompt::Skill> held = values(std::move(skills));
  for (prompt::Skill& s : held) {
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(s.name.data(), Py_ssize_t(s.name.size())));
    if (!name) return raised();
    // Returns a borrowed reference, so `entry` must not be wrapped in `Ref`; the dict keeps it
    // alive.
    PyObject* entry = PyDict_GetItemWithError(keywords.dict, name.get());
    if (!entry) {
      // Null means either a missing key or a failed lookup, and only the error indicator tells
      // them apart. A missing key keeps the skill's own keywords.
      if (PyErr_Occurred()) return raised();
      continue;
    }
    // Filled completely before it replaces anything. For a skill `math` with keywords `["sum"]`,
    // the dict `{"math": ["add"]}` gives `["add"]`, `{"math": []}` gives no keywords, and `{}`
    // keeps `["sum"]`. Skills sharing a name all get the same entry.
    std::vector<std::string> words;
    if (!convert(entry, words)) return raised();
    s.keywords = std::move(words);
  }
  return Obj<SkillStrategyHandleClass>{std::make_shared<prompt::KeywordSkillStrategy>(std::move(held))};
}

// CPython function objects keep pointers into this table, so it needs static storage and must not
// be moved to a local.
PyMethodDef g_skill_functions[] = {
    function<&static_skill_strategy>(
        "static_skill_strategy", {"skills"},
        "static_skill_strategy(skills)\n--\n\n"
        "Build a `SkillStrategy` that always reports the same fixed set of\nskills as applicable."),
    function<&keyword_skill_strategy>(
        "keyword_skill_strategy", {"skills", "keywords"},
        "keyword_skill_strategy(skills, keywords)\n--\n\n"
        "Build a `SkillStrategy` that selects skills whose configured\n"
        "trigger keywords appear in the user turn.\n\n"
        "`keywords` maps `skill_name -> [trigger_word, ...]`. Entries in\n"
        "the dict replace any keywords already attached to the skill; a\n"
        "skill missing from the dict falls back to its own\n"
        "`Skill.keywords` list."),
};

}  // namespace

void SkillClass::define(TypeDef& raw) {
  ClassDef<SkillClass> t(raw);
  t.doc("(id, name, instruction_fragment, tool_overlay=None, memory_namespace=None, keywords=None, priority=5)", "");
  // The names follow the parameter order of `skill_new`. The 3 makes the first three required and
  // the rest optional.
  t.init<&skill_new>({"id", "name", "instruction_fragment", "tool_overlay", "memory_namespace", "keywords",
                      "priority"},
                     3);
  t.field<&prompt::Skill::id>("id");
  t.field<&prompt::Skill::name>("name");
  t.field<&prompt::Skill::instruction_fragment>("instruction_fragment");
  t.field<&prompt::Skill::tool_overlay>("tool_overlay");
  t.field<&prompt::Skill::keywords>("keywords");
  t.field<&prompt::Skill::priority>("priority");
  t.repr<&show<prompt::Skill>>();
}

void SkillSetClass::define(TypeDef& raw) {
  ClassDef<SkillSetClass> t(raw);
  t.doc("(id, version, skills)", "");
  t.init<&skill_set_new>({"id", "version", "skills"});
  t.field<&prompt::SkillSet::id>("id");
  // A getter rather than a field, because the stored version is an engine type and Python is given
  // text.
  t.getter<&skill_set_version>("version");
  t.slot(Py_sq_length, &skill_set_length);
  t.repr<&show<prompt::SkillSet>>();
}

// Attaches the submodule only after its classes and functions are in; an earlier failure returns
// -1 and leaves the parent unchanged.
int register_skill_module(PyObject* parent) {
  Ref m = new_submodule("skill");
  if (!m) return -1;
  if (add_class<SkillClass>(m.get()) < 0 || add_class<SkillSetClass>(m.get()) < 0 ||
      add_functions(m.get(), g_skill_functions) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
