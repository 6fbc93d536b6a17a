// The `agent` submodule: AgentSpec, AgentBudgets, TurnResult and Agent.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/strategies.hpp"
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
  // Kept beside the agent so that the garbage collector can be shown the Python objects reachable
  // through it; traverse reads them from here.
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
    // A running turn shares the agent. While it does, the strategies and tools are in use from
    // outside this object, and reporting their references could let the collector treat them as
    // unreachable garbage. They are reported only when this object is the sole holder.
    return v.agent.use_count() == 1 ? v.parts.traverse(visit, arg) : 0;
  }
};

template <class V>
std::string show(const V& v) {
  return agent::repr(v);
}

// ---- AgentSpec ---------------------------------------------------------------------------------

agent::AgentSpec spec_new(std::string id, std::string model, Or<std::uint32_t, 8u> max_iterations,
                          Or<std::uint32_t, 8000u> token_budget, Or<std::uint64_t, 60000u> time_budget_ms,
                          Or<double, 1.0> money_budget_usd) {
  // Only id and model have to be given; an omitted limit takes the default in its parameter type.
  // AgentSpec("a", "m") gets 8 iterations, 8000 tokens, 60000 ms and 1.0 USD. These defaults are
  // also spelled out in the signature text in define(), so a change has to be made in both places.
  agent::AgentSpec s;
  s.id = std::move(id);
  s.model = std::move(model);
  s.max_iterations = max_iterations.value;
  s.token_budget = token_budget.value;
  s.time_budget_ms = time_budget_ms.value;
  s.money_budget_usd = money_budget_usd.value;
  return s;
}

Obj<AgentBudgetsClass> spec_default_budgets(const agent::AgentSpec& s) { return {agent::AgentBudgets::of(s)}; }

void AgentSpecClass::define(TypeDef& raw) {
  ClassDef<AgentSpecClass> t(raw);
  t.doc("(id, model, max_iterations=8, token_budget=8000, time_budget_ms=60000, money_budget_usd=1.0)", "");
  // The 2 counts the leading names that must be given. The names follow the parameter order of
  // spec_new, so reordering either one without the other would bind arguments to the wrong fields.
  t.init<&spec_new>({"id", "model", "max_iterations", "token_budget", "time_budget_ms", "money_budget_usd"}, 2);
  t.def<&spec_default_budgets>("default_budgets", {},
                               "default_budgets($self)\n--\n\nMaterialize the four budgets implied by this spec.");
  t.field<&agent::AgentSpec::id>("id");
  t.field<&agent::AgentSpec::model>("model");
  t.field<&agent::AgentSpec::max_iterations>("max_iterations");
  t.field<&agent::AgentSpec::token_budget>("token_budget");
  t.field<&agent::AgentSpec::time_budget_ms>("time_budget_ms");
  t.field<&agent::AgentSpec::money_budget_usd>("money_budget_usd");
  t.repr<&show<agent::AgentSpec>>();
}

// ---- AgentBudgets ------------------------------------------------------------------------------

agent::AgentBudgets budgets_new(Val<TokenBudgetClass> tokens, Val<TimeBudgetClass> time, Val<MoneyBudgetClass> money,
                                Val<IterationBudgetClass> iterations) {
  // The order here and in the init names is tokens, time, money, iterations. The four have
  // distinct types, so a swap in this function alone is caught by the compiler, while a swap in
  // the names is not.
  agent::AgentBudgets b;
  b.tokens = tokens.value;
  b.time = time.value;
  b.money = money.value;
  b.iterations = iterations.value;
  return b;
}

// Takes no spec, unlike default_budgets() on AgentSpec, which passes its spec to AgentBudgets::of.
Obj<AgentBudgetsClass> budgets_defaults() { return {agent::AgentBudgets::defaults()}; }
Obj<TokenBudgetClass> budgets_tokens(const agent::AgentBudgets& b) { return {b.tokens}; }
Obj<TimeBudgetClass> budgets_time(const agent::AgentBudgets& b) { return {b.time}; }
Obj<MoneyBudgetClass> budgets_money(const agent::AgentBudgets& b) { return {b.money}; }
Obj<IterationBudgetClass> budgets_iterations(const agent::AgentBudgets& b) { return {b.iterations}; }

void AgentBudgetsClass::define(TypeDef& raw) {
  ClassDef<AgentBudgetsClass> t(raw);
  t.doc("(tokens, time, money, iterations)", "Bundle of the four budgets passed to `Agent.run_turn`.");
  t.init<&budgets_new>({"tokens", "time", "money", "iterations"});
  t.def_static<&budgets_defaults>("defaults", {}, "defaults()\n--\n\n");
  t.getter<&budgets_tokens>("tokens");
  t.getter<&budgets_time>("time");
  t.getter<&budgets_money>("money");
  t.getter<&budgets_iterations>("iterations");
  t.repr<&show<agent::AgentBudgets>>();
}

// ---- TurnResult --------------------------------------------------------------------------------

Obj<TokenUsageClass> result_usage(const agent::TurnResult& r) { return {r.usage}; }
// The wrapping runs on each read of the attribute, so a Python caller that loops over it should
// read it once and keep the list.
PyObject* result_tool_calls(const agent::TurnResult& r) { return ParsedToolCallClass::wrap_list(r.tool_calls); }
PyObject* result_finish_reason(const agent::TurnResult& r) { return FinishReasonClass::wrap_optional(r.finish_reason); }

void TurnResultClass::define(TypeDef& raw) {
  ClassDef<TurnResultClass> t(raw);
  t.doc(nullptr,
        "Outcome of a single turn. Mirrors `nuvro_agents_agent::TurnResult`.\n"
        "Fields: `text`, `usage`, `finish_reason`, `tool_calls`.");
  t.field<&agent::TurnResult::text>("text");
  t.getter<&result_usage>("usage");
  t.getter<&result_tool_calls>("tool_calls");
  t.getter<&result_finish_reason>("finish_reason");
  t.repr<&show<agent::TurnResult>>();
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
PyObject* agent_from_spec(Val<AgentSpecClass> spec_arg, std::string instruction_key, std::string memory_key,
                          std::string skill_key, std::string persona_key,
                          std::optional<std::vector<std::string>> tool_keys,
                          Or<std::string, Text{"mock"}> inference_provider) {
  // A reference into `spec_arg`, so it is valid only while that argument lives; it is used up to
  // the build call below.
  agent::AgentSpec& spec = spec_arg.value;
  const std::string& provider = inference_provider.value;
  // Throughout this function a null handle means that the lookup has already set the Python error,
  // so returning nullptr is all that is left to do. Each lookup returns before the next one
  // starts, which is how the first failing key decides the exception.
  prompt::InstructionStrategyHandle instruction = guest_instruction_strategy(instruction_key);
  if (!instruction) return nullptr;
  prompt::MemoryStrategyHandle memory = guest_memory_strategy(memory_key);
  if (!memory) return nullptr;
  prompt::SkillStrategyHandle skills = guest_skill_strategy(skill_key);
  if (!skills) return nullptr;

  std::vector<agent::ToolHandle> tools;
  // None and an empty list both skip the lookup and leave `tools` empty, so the agent is built
  // with no tools rather than failing.
  if (tool_keys && !tool_keys->empty()) {
    // The set is named after the agent: a spec with id "a" asks for "agent:a". A failed lookup
    // fails the build as a whole.
    auto set = guest_toolset("agent:" + spec.id, "0.0.0", tool_keys);
    if (!set) return nullptr;
    tools = set->tools();
  }

  // The persona only has to exist; the agent keeps none.
  if (!persona_key.empty() && !guest_persona_strategy(persona_key)) return nullptr;

  // Checked after the keys, so an unknown provider is reported only once the strategies, tools and
  // persona have been found. Unlike the lookups, this gives an engine error, which has to be
  // turned into a Python exception here.
  Result<agent::InferenceClientHandle> client = agent::inference_client_for(provider);
  if (!client) return raise_core_error(client.error());

  // The parts must be gathered before the build call: it moves the strategy handles and the tool
  // vector away, and adding them afterwards would record empty handles. The persona is not added
  // because the agent does not hold it.
  PyRefParts parts;
  parts.add(instruction);
  parts.add(memory);
  parts.add(skills);
  for (const auto& tool : tools) parts.add(tool);
  auto [id, built] = agent::PipelineAgent::build(spec, std::move(instruction),
                                                 std::make_shared<agent::StaticToolStrategy>(std::move(tools)),
                                                 std::move(memory), std::move(skills), std::move(*client));
  // Sealing comes after the last add and before the parts are moved into the value that the Python
  // object will own.
  parts.seal();
  return AgentClass::wrap(AgentValue{std::move(id), std::move(built), std::move(parts)});
}

// The turn is given its own share of the agent, so it can finish even if the Python Agent is
// dropped while the awaitable is pending. The text and the context are moved in, leaving nothing
// that points back at this call's arguments.
PyObject* agent_run_turn(const AgentValue& v, std::string user) {
  // Every turn gets the fixed per-turn budgets; the spec's own numbers are not used.
  agent::CallContext ctx = agent::default_turn_context(v.id);
  // A turn's own steps are short (its strategies' Python calls take the lock anyway, and the
  // model's I/O waits): they start on the loop's thread, and a turn that never waits is done there.
  return future_into_py(FirstSteps::here, agent::run_turn_shared(v.agent, std::move(user), std::move(ctx)),
                        [](agent::TurnResult&& r) { return TurnResultClass::wrap(std::move(r)); });
}

std::string agent_id(const AgentValue& v) { return v.id; }
std::string agent_repr(const AgentValue& v) { return "Agent(id=" + quoted(v.id) + ")"; }

void AgentClass::define(TypeDef& raw) {
  ClassDef<AgentClass> t(raw);
  t.doc(nullptr,
        "Runnable agent. Build via [`PyAgent::from_spec`]; drive with the\n"
        "async [`PyAgent::run_turn`] coroutine.");
  // The 4 makes spec and the instruction, memory and skill keys required; persona_key, tool_keys
  // and inference_provider may be left out. The order of the names must match the parameters of
  // agent_from_spec.
  t.def_static<&agent_from_spec>(
      "from_spec", {"spec", "instruction_key", "memory_key", "skill_key", "persona_key", "tool_keys",
                    "inference_provider"}, 4, kFromSpecDoc);
  t.def<&agent_run_turn>("run_turn", {"user"}, kRunTurnDoc);
  t.getter<&agent_id>("id");
  t.repr<&agent_repr>();
}

}  // namespace

int register_agent_module(PyObject* parent) {
  Ref m = new_submodule("agent");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  // A new class of this submodule needs an entry here as well as its define(); otherwise its type
  // is never added to the module.
  static constexpr Add kClasses[] = {
      add_class<AgentSpecClass>,
      add_class<AgentBudgetsClass>,
      add_class<TurnResultClass>,
      add_class<AgentClass>,
  };
  for (Add add : kClasses)
    if (add(m.get()) < 0) return -1;
  // Attached last, so a class that fails to register returns -1 before the submodule is put on its
  // parent.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
