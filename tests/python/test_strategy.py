"""The `strategy` submodule: records, `Policy`, strategy handles and Python strategies."""

import pytest

from nuvro_agents._native import strategy as s

HANDLES = ["MemoryStrategyHandle", "SkillStrategyHandle", "ToolStrategyHandle", "RoutingStrategyHandle",
           "PolicyStrategyHandle"]


def test_the_submodule_lists_its_classes_then_its_functions():
    assert s.__all__[:11] == ["Termination", "RoutingTarget", "SkillRef", "ToolRef", "Policy", "PolicyDecision",
                              *HANDLES]
    # The functions in start-up order: memory, skill, tool, routing, policy.
    assert s.__all__[11:] == [f"{k}_strategy_from_factory" for k in ("memory", "skill", "tool", "routing", "policy")]


# ---- records -------------------------------------------------------------------------------


def test_termination_done_and_continue():
    d = s.Termination.done("limit")
    assert (repr(d), d.is_done(), d.kind, d.reason) == ('Termination(done="limit")', True, "done", "limit")
    c = s.Termination.continue_()
    assert (repr(c), c.is_done(), c.kind, c.reason) == ("Termination(continue)", False, "continue", None)
    assert s.Termination.__doc__ == "`Termination` — `Continue` or `Done(reason)`."


def test_policy_decision_allow_and_deny():
    a, d = s.PolicyDecision.allow(), s.PolicyDecision.deny("")
    assert (repr(a), a.kind, a.reason) == ("PolicyDecision(allow)", "allow", None)
    assert (repr(d), d.kind, d.reason) == ('PolicyDecision(deny="")', "deny", "")


@pytest.mark.parametrize("make, other", [
    (lambda: s.Termination.done("a"), lambda: s.Termination.done("b")),
    (lambda: s.Termination.done(""), s.Termination.continue_),
    (lambda: s.PolicyDecision.deny("a"), lambda: s.PolicyDecision.deny("b")),
    (lambda: s.PolicyDecision.deny(""), s.PolicyDecision.allow),
])
def test_termination_and_decision_compare_by_kind_and_reason_only(make, other):
    assert make() == make() and not (make() != make())
    assert make() != other() and not (make() == other())
    assert make() != "x"
    with pytest.raises(TypeError):
        make() < make()
    with pytest.raises(TypeError):
        hash(make())


@pytest.mark.parametrize("cls", [s.Termination, s.PolicyDecision, *(getattr(s, h) for h in HANDLES)])
def test_classes_without_constructor_refuse_to_be_called(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_skill_ref_holds_its_fields_and_compares_by_identity():
    r = s.SkillRef("s1", "Search")
    assert (r.id, r.name, r.priority, repr(r)) == ("s1", "Search", 0, 'SkillRef(id="s1", name="Search", priority=0)')
    assert repr(s.SkillRef(id="a", name='q"\n', priority=255)) == r'SkillRef(id="a", name="q\"\n", priority=255)'
    assert s.SkillRef("s1", "Search") != r and hash(r) == hash(r)


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"id": "a", "name": "b", "priority": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"id": "a", "name": "b", "priority": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"id": "a", "name": "b", "priority": 1.5}, TypeError, "argument 'priority': "),
    ({"id": 1, "name": "b"}, TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
    ({"id": "a"}, TypeError, "missing 1 required positional argument: 'name'"),
])
def test_skill_ref_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        s.SkillRef(**kwargs)
    assert text in str(e.value)


# ---- Policy --------------------------------------------------------------------------------


def test_policy_defaults_and_representation():
    p = s.Policy()
    assert repr(p) == "Policy(toolsets=0, models=0, tokens=None, micro_usd=None)"
    assert (p.allowed_toolsets, p.allowed_models, p.max_tokens_per_call, p.max_money_micro_usd_per_call) == (
        [], [], None, None)
    q = s.Policy(("a", "b"), 1000, allowed_models=["m"], max_money_micro_usd_per_call=2**64 - 1)
    assert repr(q) == f"Policy(toolsets=2, models=1, tokens=Some(1000), micro_usd=Some({2**64 - 1}))"
    lst = q.allowed_toolsets
    lst.append("z")
    assert q.allowed_toolsets == ["a", "b"] and q.allowed_toolsets is not q.allowed_toolsets


@pytest.mark.parametrize("parent, child, expected", [
    (["a", "b"], ["b", "c"], ["b"]),
    (["a"], [], ["a"]),
    ([], ["a"], []),
    (["a"], ["a", "a"], ["a", "a"]),
    (["b", "a"], ["a", "b"], ["a", "b"]),
])
def test_narrow_applies_the_list_rules_to_toolsets_and_models_independently(parent, child, expected):
    r = s.Policy(parent, allowed_models=["m"]).narrow(s.Policy(child))
    assert (r.allowed_toolsets, r.allowed_models) == (expected, ["m"])
    r = s.Policy(["t"], allowed_models=parent).narrow(s.Policy(allowed_models=child))
    assert (r.allowed_toolsets, r.allowed_models) == (["t"], expected)


@pytest.mark.parametrize("parent, child, expected", [(10, None, 10), (None, 50, 50), (10, 50, 10), (None, None, None)])
def test_narrow_takes_the_smaller_limit_of_those_present(parent, child, expected):
    r = s.Policy(max_tokens_per_call=parent).narrow(s.Policy(max_tokens_per_call=child))
    assert r.max_tokens_per_call == expected
    r = s.Policy(max_money_micro_usd_per_call=parent).narrow(s.Policy(max_money_micro_usd_per_call=child))
    assert r.max_money_micro_usd_per_call == expected


def test_narrow_changes_neither_policy():
    parent, child = s.Policy(["a", "b"], 10), s.Policy(["b"], 50)
    parent.narrow(child)
    assert (parent.allowed_toolsets, parent.max_tokens_per_call) == (["a", "b"], 10)
    assert (child.allowed_toolsets, child.max_tokens_per_call) == (["b"], 50)
    assert s.Policy.narrow.__doc__ == "Narrow `self` against a child policy (intersection of grants)."


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"allowed_toolsets": "ab"}, TypeError, "argument 'allowed_toolsets': Can't extract `str` to `Vec`"),
    ({"allowed_models": None}, TypeError, "argument 'allowed_models': "),
    ({"allowed_toolsets": None}, TypeError, "argument 'allowed_toolsets': "),
    ({"allowed_toolsets": ["a", 1]}, TypeError, "argument 'allowed_toolsets': "),
    ({"max_tokens_per_call": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_money_micro_usd_per_call": -1}, OverflowError, ""),
    ({"max_money_micro_usd_per_call": 2**64}, OverflowError, ""),
])
def test_policy_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        s.Policy(**kwargs)
    assert type(e.value) is exc and str(e.value).startswith(text)


def test_narrow_requires_a_policy():
    with pytest.raises(TypeError, match="^argument 'child': 'int' object cannot be converted to 'Policy'$"):
        s.Policy().narrow(1)


# ---- handles and Python strategies -----------------------------------------------------------
# No operation of the module calls a strategy through its handle, so the calls go through the
# `strategy` test seams: one fixture runs every scenario below and keeps what each saw, in JSON
# form.

import json

from nuvro_agents._native import guest as g

# Some scenarios hand back a coroutine where a plain value is read, on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")


def _scenarios():
    """Every scenario in turn; what each saw, keyed by name."""

    import asyncio, json
    import nuvro_agents._native as n
    s, g, c = n.strategy, n.guest, n.callable
    out = {}
    CTX = {"agent_id": "a1", "team_id": "t1", "user": "hi", "history": [("user", "x"), ("tool", "y")]}

    def shown(e):
        return f"{type(e).__name__}: {e}"

    async def attempt(aw):
        try:
            return ["ok", await aw]
        except Exception as e:
            return ["err", shown(e)]

    def refs(v):
        return [[r.id, r.name] for r in v] if isinstance(v, list) else v

    class Seen:
        def __init__(self, answer):
            self.answer, self.calls = answer, []
        def select(self, *args):
            self.calls.append(list(args))
            return self.answer

    async def main():
        tool = c.passthrough()
        ref = s.ToolRef("t1", "Echo", tool)

        # Which registration is used, and what the KeyError names.
        g.register_strategy_factory("tool", "k", Seen([ref]))
        g.register_tool_factory("k", Seen([]))
        out["strategy_registration_wins"] = refs((await attempt(s._test_select(s.tool_strategy_from_factory("k"))))[1])
        g.register_tool_factory("only_tool", Seen([ref]))
        out["tool_fallback"] = refs((await attempt(s._test_select(s.tool_strategy_from_factory("only_tool"))))[1])
        g.register_memory_factory("only_memory", object())
        out["memory_fallback"] = repr(s.memory_strategy_from_factory("only_memory"))
        misses = {}
        for f in ("tool", "skill", "memory", "policy", "routing"):
            try:
                getattr(s, f + "_strategy_from_factory")("nope")
            except KeyError as e:
                misses[f] = e.args[0]
        out["misses"] = misses
        out["reprs"] = [repr(s.tool_strategy_from_factory("k")), repr(s.policy_strategy_from_factory("k")
                        if g.register_strategy_factory("policy", "k", object()) else None)]

        # What select is given: the context dict and {"remaining": n}.
        seen = Seen([ref])
        g.register_strategy_factory("tool", "seen", seen)
        await s._test_select(s.tool_strategy_from_factory("seen"), CTX, 42)
        out["select_args"] = seen.calls

        # Instance resolution: a factory once per adapter on first need, a class used as is, neither.
        made = []
        def factory():
            made.append(1)
            return Seen([ref])
        g.register_strategy_factory("tool", "factory", factory)
        h = s.tool_strategy_from_factory("factory")
        out["factory_not_called_at_wrap"] = len(made)
        await s._test_select(h)
        await s._test_select(h)
        out["factory_calls_one_adapter"] = len(made)
        await s._test_select(s.tool_strategy_from_factory("factory"))
        out["factory_calls_two_adapters"] = len(made)
        class AsClass:
            inits = 0
            def __init__(self):
                AsClass.inits += 1
            @staticmethod
            def select(ctx, budget):
                return [ref]
        g.register_strategy_factory("tool", "cls", AsClass)
        out["class_target"] = [refs((await attempt(s._test_select(s.tool_strategy_from_factory("cls"))))[1]),
                               AsClass.inits]
        g.register_strategy_factory("tool", "int", 5)
        out["no_method"] = await attempt(s._test_select(s.tool_strategy_from_factory("int")))

        # Reading select's result.
        for name, answer in [("mixed", [ref, {}]), ("none", None), ("generator", (r for r in [ref, ref]))]:
            g.register_strategy_factory("tool", name, Seen(answer))
            out["select_" + name] = refs((await attempt(s._test_select(s.tool_strategy_from_factory(name))))[1])
        class Raises:
            def select(self, ctx, budget):
                raise ValueError("boom")
        class AsyncRaises:
            async def select(self, ctx, budget):
                raise ValueError("boom")
        class AsyncOk:
            async def select(self, ctx, budget):
                await asyncio.sleep(0)
                return [ref]
        for name, obj in [("raises", Raises()), ("async_raises", AsyncRaises()), ("async_ok", AsyncOk())]:
            g.register_strategy_factory("tool", name, obj)
            out["select_" + name] = refs((await attempt(s._test_select(s.tool_strategy_from_factory(name))))[1])
        back = (await s._test_select(s.tool_strategy_from_factory("k")))[0].handle
        out["same_callable"] = [back.label, await back.call({"v": 1}), back is ref.handle]

        # A handle keeps the object it was made from.
        h = s.tool_strategy_from_factory("k")
        g.register_strategy_factory("tool", "k", Seen([]))
        g.clear_factories()
        out["kept_after_clear"] = refs(await s._test_select(h))

        # Skills.
        class Skills:
            def __init__(self, answer):
                self.answer = answer
            def applicable(self, ctx, budget):
                return self.answer
        cases = {
            "objects": [s.SkillRef("a", "A")],
            "dicts": [{"id": "a", "name": "A", "priority": 300}, {"id": 7}, {"name": "x"}, "s",
                      {"id": "b", "priority": -1}, {"id": "c", "priority": 5.0}, {"id": "d", "priority": 9},
                      {"id": "e", "priority": True}],
            "dict": {"id": "a"},
            "nan": [{"id": "a", "priority": float("nan")}],
        }
        for name, answer in cases.items():
            g.register_strategy_factory("skill", name, Skills(answer))
            r = await attempt(s._test_applicable(s.skill_strategy_from_factory(name)))
            out["skills_" + name] = [[x.id, x.name, x.priority] for x in r[1]] if r[0] == "ok" else r

        # Memory.
        class Memory:
            stored = []
            def retrieve(self, ctx, budget):
                return [{"source_id": "s", "score": 1}, {"text": "no id"}, {"source_id": 3},
                        {"source_id": "t", "text": "T", "score": 0.5, "estimated_tokens": 2**32 + 5},
                        {"source_id": "u", "estimated_tokens": 7}]
            async def store(self, item):
                Memory.stored.append(item)
                return {"anything": [1]}
        g.register_strategy_factory("memory", "m", Memory())
        m = s.memory_strategy_from_factory("m")
        chunks = await s._test_retrieve(m)
        out["chunks"] = [[x.source_id, x.text, x.score, x.estimated_tokens] for x in chunks]
        item = n.core.MemoryItem("i1", n.core.MemoryKind("semantic"), n.core.MemoryNamespace.team("t9"),
                                 {"z": 1, "a": [True, None]}, timestamp_ms=-5, tags=["b", "a"])
        out["store"] = await attempt(s._test_store(m, item))
        out["stored"] = [[list(d), d] for d in Memory.stored]
        class NoStore:
            def retrieve(self, ctx, budget):
                return "not a list"
        g.register_strategy_factory("memory", "bare", NoStore())
        out["retrieve_string"] = len(await s._test_retrieve(s.memory_strategy_from_factory("bare")))
        out["store_missing"] = await attempt(s._test_store(s.memory_strategy_from_factory("bare"), item))

        # Policy.
        class Policies:
            seen = []
            def evaluate(self, policy, subject):
                Policies.seen.append([repr(policy), policy.allowed_toolsets, subject])
                return s.PolicyDecision.deny("") if subject == "no" else s.PolicyDecision.allow()
        class AsyncPolicy:
            async def evaluate(self, policy, subject):
                return s.PolicyDecision.allow()
        g.register_strategy_factory("policy", "p", Policies())
        g.register_strategy_factory("policy", "async", AsyncPolicy())
        p = s.policy_strategy_from_factory("p")
        policy = s.Policy(["a"], 9)
        out["evaluate"] = [repr(s._test_evaluate(p, policy, "no")), repr(s._test_evaluate(p, policy)),
                           Policies.seen]
        try:
            s._test_evaluate(s.policy_strategy_from_factory("async"), policy)
        except Exception as e:
            out["evaluate_async"] = shown(e)

        # A handle of another strategy kind is refused where one kind is expected.
        try:
            g.register_strategy_factory("tool", "other", object())
            s._test_retrieve(s.tool_strategy_from_factory("other"))
        except TypeError as e:
            out["wrong_handle"] = str(e)

        # Routing.
        class Router:
            def route(self, ctx):
                Router.ctx = ctx
                return s.RoutingTarget("next", tool)
        g.register_strategy_factory("routing", "r", Router())
        target = await s._test_route(s.routing_strategy_from_factory("r"), CTX)
        out["route"] = [repr(target), target.label, await target.handle.call(3), Router.ctx]
        g.register_strategy_factory("routing", "bad", lambda: type("R", (), {"route": lambda self, ctx: 5})())
        out["route_bad"] = await attempt(s._test_route(s.routing_strategy_from_factory("bad")))

    asyncio.run(main())
    return out


@pytest.fixture(scope="module")
def seen():
    g.clear_factories()
    try:
        out = _scenarios()
    finally:
        g.clear_factories()
    return json.loads(json.dumps(out))


def test_handles_print_as_their_bare_class_name(seen):
    assert seen["reprs"] == ["ToolStrategyHandle", "PolicyStrategyHandle"]
    for name in HANDLES:
        assert getattr(s, name).__doc__ in (None, "")


def test_the_strategy_kind_is_tried_before_the_fallback_kind(seen):
    assert seen["strategy_registration_wins"] == [["t1", "Echo"]]
    assert seen["tool_fallback"] == [["t1", "Echo"]]
    assert seen["memory_fallback"] == "MemoryStrategyHandle"


def test_a_miss_names_the_last_kind_tried_and_the_key_in_quotes(seen):
    assert seen["misses"] == {
        "tool": 'no guest factory registered under ("tool", "nope")',
        "skill": 'no guest factory registered under ("skill", "nope")',
        "memory": 'no guest factory registered under ("memory", "nope")',
        "policy": 'no guest factory registered under ("strategy:policy", "nope")',
        "routing": 'no guest factory registered under ("strategy:routing", "nope")',
    }


def test_select_receives_the_context_dict_and_only_the_remaining_count(seen):
    assert seen["select_args"] == [[
        {"agent_id": "a1", "team_id": "t1",
         "turn": {"user": "hi", "history": [{"role": "user", "content": "x"}, {"role": "tool", "content": "y"}]}},
        {"remaining": 42}]]


def test_a_factory_is_called_once_per_adapter_on_first_need_and_its_instance_kept(seen):
    assert seen["factory_not_called_at_wrap"] == 0
    assert seen["factory_calls_one_adapter"] == 1
    assert seen["factory_calls_two_adapters"] == 2
    # A registered class has the method itself: it is used as it is, never instantiated.
    assert seen["class_target"] == [[["t1", "Echo"]], 0]
    assert seen["no_method"] == ["err", "AgentError: internal: tool strategy select: AttributeError: "
                                        "'int' object has no attribute 'select'"]


def test_select_results_must_be_tool_refs_and_failures_keep_their_stage(seen):
    assert seen["select_mixed"] == ("AgentError: internal: tool strategy refs: TypeError: "
                                    "'dict' object cannot be converted to 'ToolRef'")
    assert seen["select_none"] == ("AgentError: internal: tool strategy refs: TypeError: "
                                   "'NoneType' object is not iterable")
    assert seen["select_generator"] == [["t1", "Echo"], ["t1", "Echo"]]
    assert seen["select_raises"] == "AgentError: internal: tool strategy select: ValueError: boom"
    assert seen["select_async_raises"] == "AgentError: internal: await: ValueError: boom"
    assert seen["select_async_ok"] == [["t1", "Echo"]]


def test_a_tool_ref_read_back_shares_the_callable_and_a_handle_keeps_its_object(seen):
    assert seen["same_callable"] == ["identity", {"v": 1}, False]
    assert seen["kept_after_clear"] == [["t1", "Echo"]]


def test_skill_results_are_read_leniently_with_saturating_priorities(seen):
    assert seen["skills_objects"][0] == "err"
    assert seen["skills_objects"][1].startswith("AgentError: internal: skill strategy result: TypeError: ")
    assert seen["skills_dicts"] == [["a", "A", 255], ["b", "", 0], ["c", "", 0], ["d", "", 9], ["e", "", 0]]
    assert seen["skills_dict"] == []
    assert seen["skills_nan"][1].startswith("AgentError: internal: skill strategy result: RuntimeError: ")


def test_memory_chunks_keep_only_elements_with_a_source_id_and_saturate_token_counts(seen):
    assert seen["chunks"] == [["s", "", 1.0, 0], ["t", "T", 0.5, 2**32 - 1], ["u", "", 0.0, 7]]
    assert seen["retrieve_string"] == 0


def test_store_hands_over_one_item_dict_in_field_order_and_ignores_the_answer(seen):
    assert seen["store"] == ["ok", None]
    assert seen["stored"] == [[["id", "kind", "namespace", "payload", "timestamp_ms", "tags"],
                               {"id": "i1", "kind": "semantic", "namespace": {"scope": "team", "id": "t9"},
                                "payload": {"a": [True, None], "z": 1}, "timestamp_ms": -5, "tags": ["b", "a"]}]]
    assert seen["store_missing"] == ["err", "AgentError: internal: memory strategy store: AttributeError: "
                                            "'NoStore' object has no attribute 'store'"]


def test_evaluate_reads_the_decision_and_refuses_a_coroutine(seen):
    shown = "Policy(toolsets=1, models=0, tokens=Some(9), micro_usd=None)"
    assert seen["evaluate"] == ['PolicyDecision(deny="")', "PolicyDecision(allow)",
                                [[shown, ["a"], "no"], [shown, ["a"], None]]]
    assert seen["evaluate_async"] == ("AgentError: internal: policy strategy: TypeError: "
                                      "'coroutine' object cannot be converted to 'PolicyDecision'")


def test_route_hands_over_the_target_callable_and_refuses_other_results(seen):
    repr_, label, called, ctx = seen["route"]
    assert (repr_, label, called) == ('RoutingTarget(label="next")', "next", 3)
    assert ctx["agent_id"] == "a1"
    assert seen["route_bad"] == ["err", "AgentError: internal: routing strategy result: TypeError: "
                                        "'int' object cannot be converted to 'RoutingTarget'"]


def test_a_handle_of_another_kind_is_refused(seen):
    assert seen["wrong_handle"] == ("argument 'handle': 'ToolStrategyHandle' object cannot be converted to "
                                    "'MemoryStrategyHandle'")


def test_tool_ref_and_routing_target_take_a_callable_handle():
    from nuvro_agents._native import callable as c
    tool = c.passthrough()
    r = s.ToolRef("t", 'a"b', tool)
    assert (r.id, r.name, repr(r)) == ("t", 'a"b', r'ToolRef(id="t", name="a\"b")')
    assert r.handle is not r.handle and r.handle.label == tool.label
    assert repr(s.RoutingTarget(label="x", handle=tool)) == 'RoutingTarget(label="x")'
    with pytest.raises(TypeError, match="^argument 'handle': 'int' object cannot be converted to 'Callable'$"):
        s.ToolRef("t", "n", 1)
    with pytest.raises(TypeError, match="^argument 'handle': "):
        s.RoutingTarget("x", None)
