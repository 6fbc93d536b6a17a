// The `agent` submodule: AgentSpec, AgentBudgets, TurnResult and Agent.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/strategy_guest.hpp"
#include "bindings/guest/tool.hpp"
#include "bindings/classes/core_classes.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/classes/tool.hpp"
#include "engine/agent/agent.hpp"
#include "engine/agent/model.hpp"
#include "engine/agent/tool_strategy.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {

namespace {

// What an Agent object holds: its id and the engine agent, shared with every running turn.
struct AgentValue {
  std::string id;
  agent::DynAgentHandle agent;
  PyRefParts parts;  // the strategies and tools it was built from (the agent does not show them)
};

struct AgentSpecClass : PyClass<AgentSpecClass, ClassId::agent_AgentSpec, agent::AgentSpec> {
  static void define(TypeDef& t);
};
struct AgentBudgetsClass : PyClass<AgentBudgetsClass, ClassId::agent_AgentBudgets, agent::AgentBudgets> {
  static void define(TypeDef& t);
};
struct TurnResultClass : PyClass<TurnResultClass, ClassId::agent_TurnResult, agent::TurnResult> {
  static void define(TypeDef& t);
};
struct AgentClass : PyClass<AgentClass, ClassId::agent_Agent, AgentValue> {
  static void define(TypeDef& t);
  static int traverse(const AgentValue& v, visitproc visit, void* arg) {
    return v.agent.use_count() == 1 ? v.parts.traverse(visit, arg) : 0;
  }
};

template <class C>
PyObject* repr_of(PyObject* self) {
  SharedRef<C> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(agent::repr(*me));
}

// ---- AgentSpec ---------------------------------------------------------------------------------

PyObject* spec_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{
      "AgentSpec", "__new__",
      {"id", "model", "max_iterations", "token_budget", "time_budget_ms", "money_budget_usd"}, 2};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::AgentSpec s;
  if (!extract(a[0], "id", s.id) || !extract(a[1], "model", s.model) ||
      !extract(a[2], "max_iterations", s.max_iterations) || !extract(a[3], "token_budget", s.token_budget) ||
      !extract(a[4], "time_budget_ms", s.time_budget_ms) || !extract(a[5], "money_budget_usd", s.money_budget_usd))
    return nullptr;
  return AgentSpecClass::create(type, std::move(s));
}

PyObject* spec_default_budgets(PyObject* self) {
  SharedRef<AgentSpecClass> me;
  if (!me.borrow(self)) return nullptr;
  return AgentBudgetsClass::wrap(agent::AgentBudgets::of(*me));
}

void AgentSpecClass::define(TypeDef& t) {
  t.doc("(id, model, max_iterations=8, token_budget=8000, time_budget_ms=60000, money_budget_usd=1.0)", "");
  t.slot(Py_tp_new, &entry::new_<&spec_new>);
  t.method("default_budgets", &entry::noargs<&spec_default_budgets>, METH_NOARGS,
           "default_budgets($self)\n--\n\nMaterialize the four budgets implied by this spec.");
  t.getter("id", &field<AgentSpecClass, &agent::AgentSpec::id>);
  t.getter("model", &field<AgentSpecClass, &agent::AgentSpec::model>);
  t.getter("max_iterations", &field<AgentSpecClass, &agent::AgentSpec::max_iterations>);
  t.getter("token_budget", &field<AgentSpecClass, &agent::AgentSpec::token_budget>);
  t.getter("time_budget_ms", &field<AgentSpecClass, &agent::AgentSpec::time_budget_ms>);
  t.getter("money_budget_usd", &field<AgentSpecClass, &agent::AgentSpec::money_budget_usd>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<AgentSpecClass>>);
}

// ---- AgentBudgets ------------------------------------------------------------------------------

PyObject* budgets_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"AgentBudgets", "__new__", {"tokens", "time", "money", "iterations"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::AgentBudgets b;
  if (!extract_arg<TokenBudgetClass>(a[0], "tokens", b.tokens) ||
      !extract_arg<TimeBudgetClass>(a[1], "time", b.time) ||
      !extract_arg<MoneyBudgetClass>(a[2], "money", b.money) ||
      !extract_arg<IterationBudgetClass>(a[3], "iterations", b.iterations))
    return nullptr;
  return AgentBudgetsClass::create(type, b);
}

PyObject* budgets_defaults(PyObject*) { return AgentBudgetsClass::wrap(agent::AgentBudgets::defaults()); }

void AgentBudgetsClass::define(TypeDef& t) {
  t.doc("(tokens, time, money, iterations)", "Bundle of the four budgets passed to `Agent.run_turn`.");
  using B = agent::AgentBudgets;
  t.slot(Py_tp_new, &entry::new_<&budgets_new>);
  t.static_method("defaults", &entry::noargs<&budgets_defaults>, METH_NOARGS, "defaults()\n--\n\n");
  t.getter("tokens", &field_as<AgentBudgetsClass, &B::tokens, TokenBudgetClass>);
  t.getter("time", &field_as<AgentBudgetsClass, &B::time, TimeBudgetClass>);
  t.getter("money", &field_as<AgentBudgetsClass, &B::money, MoneyBudgetClass>);
  t.getter("iterations", &field_as<AgentBudgetsClass, &B::iterations, IterationBudgetClass>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<AgentBudgetsClass>>);
}

// ---- TurnResult --------------------------------------------------------------------------------

PyObject* result_tool_calls(PyObject* self) {
  SharedRef<TurnResultClass> me;
  if (!me.borrow(self)) return nullptr;
  return ParsedToolCallClass::wrap_list(me->tool_calls);
}

PyObject* result_finish_reason(PyObject* self) {
  SharedRef<TurnResultClass> me;
  if (!me.borrow(self)) return nullptr;
  return FinishReasonClass::wrap_optional(me->finish_reason);
}

void TurnResultClass::define(TypeDef& t) {
  t.doc(nullptr,
        "Outcome of a single turn. Mirrors `nuvro_agents_agent::TurnResult`.\n"
        "Fields: `text`, `usage`, `finish_reason`, `tool_calls`.");
  using R = agent::TurnResult;
  t.getter("text", &field<TurnResultClass, &R::text>);
  t.getter("usage", &field_as<TurnResultClass, &R::usage, TokenUsageClass>);
  t.getter("tool_calls", &entry::getter<&result_tool_calls>);
  t.getter("finish_reason", &entry::getter<&result_finish_reason>);
  t.slot(Py_tp_repr, &entry::unary<&repr_of<TurnResultClass>>);
}

// ---- Agent -------------------------------------------------------------------------------------

constexpr const char kFromSpecDoc[] =
    "from_spec(spec, instruction_key, memory_key, skill_key, persona_key=..., tool_keys=None, "
    "inference_provider=...)\n--\n\n"
    "Build a runnable agent from a spec, four strategy keys, an\n"
    "optional tool-key list and a provider name. An empty persona\n"
    "key gives the default static persona; an omitted or empty list of\n"
    "tool keys gives an empty tool set; the last argument is an inference\n"
    "provider name. Strategies are resolved via the guest registry, tools\n"
    "via `register_tool_factory` entries with descriptors.\n"
    "\n"
    "`inference_provider` is one of `\"mock\" | \"anthropic\" | \"openai\" | \"gemini\"`.\n"
    "Only \"mock\" is wired in this build; the real providers require\n"
    "`provider-*` features on\n"
    "`nuvro-agents-agent`. See `crate::inference` for details.";

constexpr const char kRunTurnDoc[] =
    "run_turn($self, user)\n--\n\n"
    "Run one agent turn. Returns a Python awaitable that resolves to\n"
    "a `TurnResult`. Default per-turn budgets are taken from the\n"
    "originating spec via `AgentBudgets::defaults()`-equivalent\n"
    "values so a smoke caller doesn't have to thread budgets in.";

// Resolution order decides which error wins: strategy keys, tool keys, persona, provider.
PyObject* agent_from_spec(PyObject*, CallArgs call) {
  static constexpr Params kFromSpec{
      "Agent", "from_spec",
      {"spec", "instruction_key", "memory_key", "skill_key", "persona_key", "tool_keys", "inference_provider"}, 4};
  BoundArgs a;
  if (!bind(kFromSpec, call, a)) return nullptr;
  agent::AgentSpec spec;
  std::string instruction_key, memory_key, skill_key, persona_key;
  std::optional<std::vector<std::string>> tool_keys;
  std::string provider = "mock";
  if (!extract_arg<AgentSpecClass>(a[0], "spec", spec) || !extract(a[1], "instruction_key", instruction_key) ||
      !extract(a[2], "memory_key", memory_key) || !extract(a[3], "skill_key", skill_key) ||
      !extract(a[4], "persona_key", persona_key) || !extract(a[5], "tool_keys", tool_keys) ||
      !extract(a[6], "inference_provider", provider))
    return nullptr;

  prompt::InstructionStrategyHandle instruction = guest_instruction_strategy(instruction_key);
  if (!instruction) return nullptr;
  prompt::MemoryStrategyHandle memory = guest_memory_strategy(memory_key);
  if (!memory) return nullptr;
  prompt::SkillStrategyHandle skills = guest_skill_strategy(skill_key);
  if (!skills) return nullptr;

  std::vector<agent::ToolHandle> tools;
  if (tool_keys && !tool_keys->empty()) {
    auto set = guest_toolset("agent:" + spec.id, "0.0.0", tool_keys);
    if (!set) return nullptr;
    tools = set->tools();
  }

  // The persona only has to exist; the agent keeps none.
  if (!persona_key.empty() && !guest_persona_strategy(persona_key)) return nullptr;

  Result<agent::InferenceClientHandle> client = agent::inference_client_for(provider);
  if (!client) return raise_core_error(client.error());

  PyRefParts parts;
  parts.add(instruction);
  parts.add(memory);
  parts.add(skills);
  for (const auto& tool : tools) parts.add(tool);
  auto [id, built] = agent::PipelineAgent::build(spec, std::move(instruction),
                                                 std::make_shared<agent::StaticToolStrategy>(std::move(tools)),
                                                 std::move(memory), std::move(skills), std::move(*client));
  parts.seal();
  return AgentClass::wrap(AgentValue{std::move(id), std::move(built), std::move(parts)});
}

PyObject* agent_run_turn(PyObject* self, CallArgs call) {
  static constexpr Params kRunTurn{"Agent", "run_turn", {"user"}};
  BoundArgs a;
  if (!bind(kRunTurn, call, a)) return nullptr;
  std::string id;
  agent::DynAgentHandle handle;
  {
    SharedRef<AgentClass> me;
    if (!me.borrow(self)) return nullptr;
    id = me->id;
    handle = me->agent;
  }
  std::string user;
  if (!extract(a[0], "user", user)) return nullptr;
  // Every turn gets the fixed per-turn budgets; the spec's own numbers are not used.
  agent::CallContext ctx = agent::default_turn_context(std::move(id));
  return future_into_py(agent::run_turn_shared(std::move(handle), std::move(user), std::move(ctx)),
                        [](agent::TurnResult&& r) { return TurnResultClass::wrap(std::move(r)); });
}

PyObject* agent_id(PyObject* self) {
  SharedRef<AgentClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(me->id);
}

PyObject* agent_repr(PyObject* self) {
  SharedRef<AgentClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py("Agent(id=" + quoted(me->id) + ")");
}

void AgentClass::define(TypeDef& t) {
  t.doc(nullptr,
        "Runnable agent. Build via [`PyAgent::from_spec`]; drive with the\n"
        "async [`PyAgent::run_turn`] coroutine.");
  t.static_method("from_spec", &entry::fastcall<&agent_from_spec>, kFromSpecDoc);
  t.method("run_turn", &entry::fastcall<&agent_run_turn>, kRunTurnDoc);
  t.getter("id", &entry::getter<&agent_id>);
  t.slot(Py_tp_repr, &entry::unary<&agent_repr>);
}

}  // namespace

int register_agent_module(PyObject* parent) {
  Ref m = new_submodule("agent");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  static constexpr Add kClasses[] = {
      add_class<AgentSpecClass>,
      add_class<AgentBudgetsClass>,
      add_class<TurnResultClass>,
      add_class<AgentClass>,
  };
  for (Add add : kClasses)
    if (add(m.get()) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
