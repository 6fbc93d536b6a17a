"""The `agent` submodule: AgentSpec, AgentBudgets, TurnResult and Agent driving the turn loop."""

import asyncio
import math

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import agent as a, core, errors, guest as g

MOCK_REPLY = "[mock] PyAgent.run_turn smoke response"


pytestmark = pytest.mark.usefixtures("empty_registry")


class Instruction:
    def __init__(self, prompt="Be brief.", tokens=3):
        self.prompt, self.tokens, self.budgets = prompt, tokens, []

    def render(self, ctx, budget):
        self.budgets.append(budget)
        return {"system_prompt": self.prompt, "estimated_tokens": self.tokens}


class Memory:
    def __init__(self):
        self.budgets, self.contexts, self.items = [], [], []

    async def retrieve(self, ctx, budget):
        self.contexts.append(ctx)
        self.budgets.append(budget)
        return [{"source_id": "m", "text": "earlier", "score": 0.5, "estimated_tokens": 2}]

    def store(self, item):
        self.items.append(item)


class Skills:
    def __init__(self):
        self.budgets = []

    def applicable(self, ctx, budget):
        self.budgets.append(budget)
        return [{"id": "s1", "name": "search", "priority": 5}]


class Failing:
    def __getattr__(self, name):
        def fail(*args):
            raise ValueError(f"{name} broke")
        return fail


def register(instruction=None, memory=None, skills=None):
    """Registers the three strategies under the keys "i", "m", "s" and returns them."""
    parts = (instruction or Instruction(), memory or Memory(), skills or Skills())
    for kind, key, obj in zip(("instruction", "memory", "skill"), "ims", parts):
        g.register_strategy_factory(kind, key, obj)
    return parts


def build(spec=None, **kw):
    return a.Agent.from_spec(spec or a.AgentSpec("a1", "mock-model"), "i", "m", "s", **kw)


def turn(agent, user="hello"):
    async def go():
        return await agent.run_turn(user)
    return asyncio.run(go())


def register_tool(key):
    g.register_tool_factory(key, lambda args, ctx: args, n.tool.ToolDescriptor(f"id-{key}", key, "a tool"))


# ---- the submodule ----------------------------------------------------------------------------


def test_the_submodule_holds_its_four_classes_in_order():
    assert a.__all__ == ["AgentSpec", "AgentBudgets", "TurnResult", "Agent"]
    assert a.AgentBudgets.__doc__.endswith("Bundle of the four budgets passed to `Agent.run_turn`.")
    for cls in (a.TurnResult, a.Agent):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


# ---- AgentSpec ----------------------------------------------------------------------------------


def test_a_spec_from_an_id_and_a_model_has_the_default_budgets():
    s = a.AgentSpec("a1", "m")
    assert (s.id, s.model, s.max_iterations, s.token_budget, s.time_budget_ms, s.money_budget_usd) == \
        ("a1", "m", 8, 8000, 60000, 1.0)
    assert repr(s) == 'AgentSpec(id="a1", model="m", max_iter=8, tokens=8000)'
    assert repr(a.AgentSpec('q"\n', "é", max_iterations=0, token_budget=1)) == \
        r'AgentSpec(id="q\"\n", model="é", max_iter=0, tokens=1)'
    with pytest.raises(AttributeError):
        s.id = "b"


@pytest.mark.parametrize("kwargs, arg", [
    ({"id": 1, "model": "m"}, "id"),
    ({"id": "a", "model": None}, "model"),
    ({"id": "a", "model": "m", "max_iterations": "8"}, "max_iterations"),
    ({"id": "a", "model": "m", "token_budget": 1.5}, "token_budget"),
    ({"id": "a", "model": "m", "time_budget_ms": "x"}, "time_budget_ms"),
    ({"id": "a", "model": "m", "money_budget_usd": "1"}, "money_budget_usd"),
])
def test_spec_arguments_of_the_wrong_type_raise_a_type_error_naming_them(kwargs, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        a.AgentSpec(**kwargs)


def test_spec_counts_outside_their_range_overflow():
    with pytest.raises(OverflowError):
        a.AgentSpec("a", "m", max_iterations=2**32)
    with pytest.raises(OverflowError):
        a.AgentSpec("a", "m", time_budget_ms=-1)


@pytest.mark.parametrize("usd, micro", [
    (0.0000015, 1), (-1.0, 0), (math.nan, 0), (1e20, 2**64 - 1), (2, 2000000), (8.2, 8199999),
])
def test_default_budgets_truncate_the_money_to_whole_micro_usd(usd, micro):
    b = a.AgentSpec("a", "m", 3, 100, 5, usd).default_budgets()
    assert (b.tokens.remaining, b.tokens.reserved, b.time.remaining_ms, b.money.remaining_micro_usd,
            b.iterations.remaining) == (100, 0, 5, micro, 3)


# ---- AgentBudgets -------------------------------------------------------------------------------


def test_budgets_copy_their_arguments_and_hand_out_copies():
    tokens = core.TokenBudget(50)
    b = a.AgentBudgets(tokens, core.TimeBudget(7), core.MoneyBudget(2.5), core.IterationBudget(2))
    tokens.consume(10)
    assert repr(b) == "AgentBudgets(tokens=50, time_ms=7, money_uusd=2500000, iter=2)"
    got = b.tokens
    got.consume(5)
    assert (type(got), b.tokens.remaining) == (core.TokenBudget, 50)
    assert (type(b.time), type(b.money), type(b.iterations)) == (core.TimeBudget, core.MoneyBudget,
                                                                  core.IterationBudget)
    assert repr(a.AgentBudgets.defaults()) == "AgentBudgets(tokens=8000, time_ms=60000, money_uusd=1000000, iter=8)"


def test_budgets_refuse_an_argument_of_the_wrong_class_naming_it():
    with pytest.raises(TypeError, match="^argument 'time': 'TokenBudget' object cannot be converted to 'TimeBudget'$"):
        a.AgentBudgets(core.TokenBudget(1), core.TokenBudget(1), core.MoneyBudget(1), core.IterationBudget(1))
    with pytest.raises(TypeError, match="^argument 'iterations': 'int' object cannot be converted to "
                                        "'IterationBudget'$"):
        a.AgentBudgets(core.TokenBudget(1), core.TimeBudget(1), core.MoneyBudget(1), 3)


# ---- from_spec ----------------------------------------------------------------------------------


@pytest.mark.parametrize("registered, tool_keys, persona, provider, expected", [
    ((), ["t"], "p", "nope", (KeyError, 'no instruction strategy registered with key "i"')),
    (("instruction", "skill"), ["t"], "p", "nope", (KeyError, 'no memory strategy registered with key "m"')),
    (("instruction", "memory"), ["t"], "p", "nope", (KeyError, 'no skill strategy registered with key "s"')),
    (("instruction", "memory", "skill"), ["t"], "p", "nope", (KeyError, 'no guest tool registered with key "t"')),
    (("instruction", "memory", "skill", "tool"), ["t"], "p", "nope",
     (KeyError, 'no persona registered with key "p"')),
    (("instruction", "memory", "skill", "tool", "persona"), ["t"], "p", "nope",
     (errors.AgentError, 'inference call failed: unknown inference provider "nope"; '
                         'expected one of mock|anthropic|openai|gemini')),
])
def test_from_spec_reports_the_first_miss_in_its_resolution_order(registered, tool_keys, persona, provider,
                                                                  expected):
    objs = {"instruction": ("i", Instruction()), "memory": ("m", Memory()), "skill": ("s", Skills())}
    for kind in registered:
        if kind in objs:
            g.register_strategy_factory(kind, *objs[kind])
    if "tool" in registered:
        register_tool("t")
    if "persona" in registered:
        g.register_persona_factory("p", object())
    exc, text = expected
    with pytest.raises(exc) as e:
        build(persona_key=persona, tool_keys=tool_keys, inference_provider=provider)
    assert type(e.value) is exc
    assert e.value.args == (text,)


@pytest.mark.parametrize("provider", ["anthropic", "openai", "gemini"])
def test_known_providers_are_refused_as_not_wired(provider):
    register()
    with pytest.raises(errors.AgentError) as e:
        build(inference_provider=provider)
    assert type(e.value) is errors.AgentError
    assert e.value.args == (
        f'inference call failed: inference provider "{provider}" is not wired into py-bindings yet; enable the '
        f'provider-{provider} feature on nuvro-agents-agent and extend crate::inference::build_inference_client. '
        'Use "mock" for smoke tests.',)


@pytest.mark.parametrize("provider", ["Mock", "MOCK", "OpenAI", "", " mock"])
def test_provider_names_are_compared_exactly(provider):
    register()
    with pytest.raises(errors.AgentError, match="unknown inference provider"):
        build(inference_provider=provider)


def test_from_spec_checks_its_arguments():
    register()
    with pytest.raises(TypeError, match="^argument 'spec': 'str' object cannot be converted to 'AgentSpec'$"):
        a.Agent.from_spec("a1", "i", "m", "s")
    with pytest.raises(TypeError, match="^argument 'tool_keys': Can't extract `str` to `Vec`$"):
        build(tool_keys="t")
    with pytest.raises(TypeError, match="^argument 'skill_key': "):
        a.Agent.from_spec(a.AgentSpec("a1", "m"), "i", "m", 3)
    with pytest.raises(TypeError, match="missing"):
        a.Agent.from_spec(a.AgentSpec("a1", "m"), "i", "m")


def test_the_built_agent_shows_its_id():
    register()
    agent = build(a.AgentSpec('x"y', "m"))
    assert (agent.id, repr(agent)) == ('x"y', r'Agent(id="x\"y")')


# ---- run_turn -----------------------------------------------------------------------------------


def test_a_turn_against_the_mock_gives_the_stock_reply():
    _, memory, _ = register()
    result = turn(build())
    assert type(result) is a.TurnResult
    assert result.text == MOCK_REPLY
    usage = result.usage
    assert (usage.input_tokens, usage.output_tokens, usage.reasoning_tokens, usage.cached_tokens) == (0, 10, 0, 0)
    assert result.finish_reason.name == "stop"
    assert result.tool_calls == []
    assert repr(result) == (f'TurnResult(text="{MOCK_REPLY}", usage=TokenUsage {{ input_tokens: 0, '
                            'output_tokens: 10, reasoning_tokens: 0, cached_tokens: 0 }, tool_calls=0)')
    # The exchange is stored through the memory strategy.
    [item] = memory.items
    assert (item["kind"], item["namespace"], item["payload"], item["tags"]) == \
        ("episodic", {"scope": "agent", "id": "a1"}, {"assistant": MOCK_REPLY, "user": "hello"}, [])
    assert item["id"].startswith("turn-") and len(item["id"]) == 21


def test_every_turn_gets_the_fixed_budgets_whatever_the_spec_says():
    instruction, memory, skills = register(instruction=Instruction(tokens=0))
    spec = a.AgentSpec("a1", "m", max_iterations=20, token_budget=90, time_budget_ms=1, money_budget_usd=0.0)
    turn(build(spec))
    # 8000 tokens split three ways, then half of what is left for the instruction strategy.
    assert memory.budgets == skills.budgets == [{"remaining": 2666, "reserved": 0}]
    assert instruction.budgets == [{"remaining": 4000, "reserved": 0}]
    assert memory.contexts[0]["agent_id"] == "a1"
    assert memory.contexts[0]["turn"] == {"user": "hello", "history": []}


def test_a_persona_or_tools_change_nothing_in_a_turn_against_the_mock():
    register()
    g.register_persona_factory("p", object())
    register_tool("echo")
    for kw in ({}, {"persona_key": "p"}, {"tool_keys": ["echo"]}, {"tool_keys": []}, {"tool_keys": None}):
        r = turn(build(**kw))
        assert (r.text, r.usage.output_tokens, r.finish_reason.name) == (MOCK_REPLY, 10, "stop"), kw


def test_a_failing_strategy_fails_the_turn_as_agent_error_with_the_display_text():
    register(memory=Failing())
    with pytest.raises(errors.AgentError) as e:
        turn(build())
    assert type(e.value) is errors.AgentError
    [text] = e.value.args
    assert text.startswith("strategy resolution failed: guest memory m: ")
    assert "retrieve broke" in text


def test_a_failing_memory_store_does_not_fail_the_turn():
    class NoStore(Memory):
        def store(self, item):
            raise RuntimeError("disk full")
    register(memory=NoStore())
    assert turn(build()).text == MOCK_REPLY


def test_strategies_registered_after_the_build_do_not_change_the_agent():
    register()
    agent = build()
    g.clear_factories()
    assert turn(agent).text == MOCK_REPLY


def test_run_turn_checks_its_argument_and_needs_a_running_loop():
    register()
    agent = build()
    with pytest.raises(TypeError, match="^argument 'user': "):
        agent.run_turn(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        agent.run_turn("hi")


def test_many_turns_of_one_agent_run_at_once():
    _, memory, _ = register()
    agent = build()

    async def go():
        return await asyncio.gather(*(agent.run_turn(f"u{i}") for i in range(20)))

    results = asyncio.run(go())
    assert [r.text for r in results] == [MOCK_REPLY] * 20
    assert sorted(item["payload"]["user"] for item in memory.items) == sorted(f"u{i}" for i in range(20))
    assert len({item["id"] for item in memory.items}) == 20
