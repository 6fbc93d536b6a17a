"""The `org` submodule: team, department and org builders routing to their children, the shared
routing strategies, org-scoped memory and the swarm loop."""

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import core
from nuvro_agents._native import memory as m
from nuvro_agents._native import org
from nuvro_agents._native import strategy as s

AgentError = n.errors.AgentError
Callable = n.callable.Callable
NS = core.MemoryNamespace


class Recorder:
    """Callables that note which of them was called, with what input and context."""

    def __init__(self):
        self.calls = []

    def agent(self, label, answer=None):
        def target(x, ctx):
            self.calls.append((label, x, dict(ctx)))
            return answer(x, len(self.calls)) if answer else label
        return Callable.from_callable(target, label)

    @property
    def order(self):
        return [c[0] for c in self.calls]


def team_of(rec, *labels, id="t1", routing=None, cls=None):
    unit = (cls or org.Team)(id)
    for label in labels:
        (unit.add_agent if isinstance(unit, org.Team) else unit.add_child)(label, rec.agent(label))
    if routing is not None:
        unit.routing(routing)
    return unit


def test_the_submodule_lists_its_classes_then_its_functions():
    assert org.__all__ == ["Team", "Department", "Org", "OrgRoutingStrategyHandle", "ActiveAgent",
                           "round_robin_router", "load_aware_router", "capability_match_router",
                           "namespaced_memory", "swarm_loop"]


# ---- routing -----------------------------------------------------------------------------------

def rr():
    return org.round_robin_router()


def la(size=0):
    return org.load_aware_router(size)


def cm():
    return org.capability_match_router()


# Each row: a router factory, the units sharing the one handle it makes (their children), and the
# calls as (unit index, input) with the child each call must reach.
ROUTING = [
    ("fresh round-robin", rr, [["a", "b", "c"]],
     [(0, {}, "a"), (0, {}, "b"), (0, {}, "c"), (0, {}, "a"), (0, {}, "b")]),
    ("round-robin shared by teams of two and three", rr, [["x1", "x2"], ["y1", "y2", "y3"]],
     [(0, {}, "x1"), (1, {}, "y2"), (0, {}, "x1")]),
    ("load-aware catches a larger unit up", la, [["a", "b", "c"], ["p", "q", "r", "s"]],
     [(0, {}, "a"), (0, {}, "b"), (0, {}, "c")] * 2 + [(1, {}, "s"), (1, {}, "s"), (1, {}, "p")]),
    ("load-aware sized 5 used by two children", lambda: la(5), [["a", "b"]],
     [(0, {}, "a"), (0, {}, "b"), (0, {}, "a")]),
    ("capability-match", cm, [["sales", "Billing-Team"]],
     [(0, {"route": "BILLING"}, "Billing-Team"), (0, {}, "sales"), (0, {"route": "legal"}, "sales"),
      (0, {"route": "s"}, "sales"), (0, {"route": 3}, "sales")]),
    ("capability-match lower-cases Unicode", cm, [["support", "équipe-1"]],
     [(0, {"route": "ÉQUIPE"}, "équipe-1")]),
    ("round-robin ignores the route", rr, [["a", "b"]],
     [(0, {"route": "b"}, "a"), (0, {"route": "b"}, "b")]),
]


@pytest.mark.parametrize("factory,units,calls", [r[1:] for r in ROUTING], ids=[r[0] for r in ROUTING])
def test_routing_call_sequences(factory, units, calls):
    rec = Recorder()
    handle = factory()
    built = [team_of(rec, *labels, id=f"u{i}", routing=handle).build() for i, labels in enumerate(units)]
    for unit, x, _ in calls:
        built[unit].call_sync(x)
    assert rec.order == [expect for _, _, expect in calls]


def test_every_handle_shows_its_class_name():
    for h in (rr(), la(), org.load_aware_router(3, metric="latency"), cm(), org.capability_match_router({"a1": ["x", "y"]})):
        assert type(h) is org.OrgRoutingStrategyHandle
        assert repr(h) == "OrgRoutingStrategyHandle"
    with pytest.raises(TypeError, match="^No constructor defined for OrgRoutingStrategyHandle$"):
        org.OrgRoutingStrategyHandle()


@pytest.mark.parametrize("call,exc,text", [
    (lambda: org.load_aware_router(-1), OverflowError, None),
    (lambda: org.load_aware_router(2**64), OverflowError, None),
    (lambda: org.load_aware_router("3"), TypeError, "^argument 'size'"),
    (lambda: org.load_aware_router(0, 5), TypeError, "^argument 'metric'"),
    (lambda: org.capability_match_router(["a"]), TypeError, "^argument 'capability_map'"),
    (lambda: org.capability_match_router({"a": "x"}), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: org.capability_match_router({"a": [1]}), TypeError, "^argument 'capability_map'"),
    (lambda: org.capability_match_router({1: ["x"]}), TypeError, "^argument 'capability_map'"),
])
def test_factory_arguments_are_checked(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_the_capability_map_is_read_whole_and_a_change_during_the_read_passes_through():
    caps = {"a1": None, "a2": ["z"]}

    class Growing(list):
        def __iter__(self):
            caps["a3"] = ["late"]
            return super().__iter__()

    caps["a1"] = Growing(["x"])
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        org.capability_match_router(caps)


def test_a_capability_map_changes_nothing_in_routing():
    rec = Recorder()
    unit = team_of(rec, "sales", "billing", routing=org.capability_match_router({"sales": ["billing"]})).build()
    unit.call_sync({"route": "billing"})
    assert rec.order == ["billing"]


def test_the_factory_docstrings_say_what_is_accepted_and_unused():
    assert "ignored" in org.load_aware_router.__doc__
    assert "not consulted" in org.capability_match_router.__doc__
    assert org.load_aware_router.__text_signature__ == "(size=0, metric=None)"
    assert org.capability_match_router.__text_signature__ == "(capability_map=None)"


# ---- units -------------------------------------------------------------------------------------

def test_a_team_without_routing_gets_a_fresh_round_robin_per_build():
    rec = Recorder()
    team = team_of(rec, "a1", "a2", "a3")
    first, second = team.build(), team.build()
    for _ in range(4):
        first.call_sync({})
    second.call_sync({})
    assert rec.order == ["a1", "a2", "a3", "a1", "a1"]


def test_one_routing_handle_drives_every_build_of_a_team():
    rec = Recorder()
    team = team_of(rec, "a1", "a2", routing=rr())
    first, second = team.build(), team.build()
    first.call_sync({})
    second.call_sync({})
    assert rec.order == ["a1", "a2"]


@pytest.mark.parametrize("x,expect", [({"route": "Billing"}, "billing"), ({}, "support"), ({"route": 7}, "support"),
                                      ("billing", "support"), (None, "support")])
def test_a_department_matches_the_route_by_default(x, expect):
    rec = Recorder()
    dept = org.Department("d1")
    dept.add_team("support", rec.agent("support"))
    dept.add_child("billing", rec.agent("billing"))
    dept.build().call_sync(x)
    assert rec.order == [expect]


def test_nested_units_route_by_one_text_and_pass_input_and_context_unchanged():
    rec = Recorder()
    team = org.Team("team-eu")
    team.add_agent("eu-agent", rec.agent("eu-agent"))
    dept = org.Department("dept")
    dept.add_team("us", rec.agent("us-agent"))
    dept.add_team("eu", team.build())
    top = org.Org("o1")
    top.add_department("americas", rec.agent("us-agent"))
    top.add_child("europe", dept.build())
    x = {"route": "eu", "q": [1, 2]}
    assert top.build().call_sync(x, {"agent_id": "caller", "tokens": 77, "trace": ["t"]}) == "eu-agent"
    [(label, seen, ctx)] = rec.calls
    assert (label, seen) == ("eu-agent", x)
    assert ctx["agent_id"] == "caller" and ctx["tokens_remaining"] == 77 and ctx["trace"] == ["t"]


def test_a_childs_error_is_the_units_error(arun):
    def boom(x, ctx):
        raise ValueError("boom")
    team = org.Team("t1")
    team.add_agent("bad", Callable.from_callable(boom, "bad"))
    with pytest.raises(AgentError, match="ValueError: boom"):
        team.build().call_sync({})
    with pytest.raises(AgentError, match="ValueError: boom"):
        arun(lambda: team.build().call({}))


@pytest.mark.parametrize("cls", [org.Team, org.Department, org.Org])
def test_an_empty_unit_fails_with_its_label(cls, arun):
    with pytest.raises(AgentError, match="^internal: Tier two: no children$"):
        cls("t2", "Tier two").build().call_sync({})
    with pytest.raises(AgentError, match="^internal: t1: no children$"):
        arun(lambda: cls("t1").build().call({}))


def test_a_build_is_a_snapshot_labelled_with_the_id():
    rec = Recorder()
    team = org.Team("t1", "Tier one")
    team.add_agent("a1", rec.agent("a1"))
    before = team.build()
    team.add_agent("a2", rec.agent("a2"))
    before.call_sync({})
    before.call_sync({})
    team.build().call_sync({})
    team.build().call_sync({})
    assert rec.order == ["a1", "a1", "a1", "a1"]
    assert before.label == "t1"
    assert repr(team) == 'Team(id="t1", children=2, label="Tier one")'


@pytest.mark.parametrize("cls", [org.Team, org.Department, org.Org])
def test_builders_show_id_count_and_label_quoted(cls):
    name = cls.__name__
    assert repr(cls("t1")) == f'{name}(id="t1", children=0, label="t1")'
    assert repr(cls('a"b', label="x\ny")) == f'{name}(id="a\\"b", children=0, label="x\\ny")'
    assert cls("t1", None).id == "t1"


# Each builder's methods with the argument that must be a given type, and a wrong value for it.
BAD_ARGS = [
    (org.Team, "add_agent", ("l", "nope"), "agent"),
    (org.Team, "add_agent", (1, Callable.from_callable(len)), "label"),
    (org.Team, "routing", (s.Policy(),), "handle"),
    (org.Team, "policy", (org.round_robin_router(),), "policy"),
    (org.Team, "grant_toolset", (3,), "id"),
    (org.Department, "add_team", ("l", 1), "team"),
    (org.Department, "add_child", ("l", None), "child"),
    (org.Org, "add_department", ("l", "x"), "dept"),
    (org.Org, "add_child", ("l", 2.0), "child"),
    (org.Org, "parent_policy", ("p",), "policy"),
]


@pytest.mark.parametrize("cls,method,args,name", BAD_ARGS, ids=[f"{c.__name__}.{m}" for c, m, _, _ in BAD_ARGS])
def test_a_wrong_argument_names_itself_and_leaves_the_builder_unchanged(cls, method, args, name):
    unit = cls("u")
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        getattr(unit, method)(*args)
    assert repr(unit) == f'{cls.__name__}(id="u", children=0, label="u")'
    assert unit.build().label == "u"


@pytest.mark.parametrize("args,name", [((1,), "id"), (("x", 2), "label")])
def test_constructors_check_id_and_label(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        org.Team(*args)


def test_resolved_policy_narrows_by_the_parent_and_grants_change_nothing():
    top = org.Org("o1")
    top.policy(s.Policy(["web", "files"]))
    assert top.resolved_policy().allowed_toolsets == ["web", "files"]
    top.parent_policy(s.Policy(["files"]))
    top.grant_toolset("shell")
    top.grant_toolset("shell")
    resolved = top.resolved_policy()
    assert type(resolved) is s.Policy
    assert resolved.allowed_toolsets == ["files"]
    assert repr(top) == 'Org(id="o1", children=0, label="o1")'


def test_the_policy_and_grant_docstrings_say_they_are_recorded_not_enforced():
    for cls in (org.Team, org.Department, org.Org):
        assert "not enforced" in cls.policy.__doc__
        assert "not enforced" in cls.grant_toolset.__doc__
    assert "round-robin" in org.Team.routing.__doc__
    assert "Alias of `add_team`" in org.Department.add_child.__doc__


# ---- namespaced memory -------------------------------------------------------------------------

def item(id, ns, ts=1):
    return core.MemoryItem(id, core.MemoryKind("episodic"), ns, None, timestamp_ms=ts)


def ids(arun, store, ns, limit=100):
    return [i.id for i in arun(lambda: store.list(ns, limit))]


def scoped(team_id=None, allow=False):
    return org.namespaced_memory(m.in_memory_store(), NS.agent("a1"), team_id=team_id, allow_team_write=allow)


WRITES = [
    ("own namespace", {}, NS.agent("a1"), None),
    ("another agent", {}, NS.agent("a2"), "agent a1 cannot write to a2"),
    ("team without allow", {"team_id": "t1"}, NS.team("t1"), "write to team namespace t1 denied"),
    ("allow without team", {"allow": True}, NS.team("t1"), "write to team namespace t1 denied"),
    ("another team", {"team_id": "t1", "allow": True}, NS.team("t2"), "write to team namespace t2 denied"),
    ("own team allowed", {"team_id": "t1", "allow": True}, NS.team("t1"), None),
    ("org", {"team_id": "t1", "allow": True}, NS.org("default"), "agents cannot write to org-level memory"),
]


@pytest.mark.parametrize("config,ns,refusal", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_write_rules(arun, config, ns, refusal):
    store = scoped(**config)
    if refusal is None:
        assert arun(lambda: store.put(item("x", ns))) is None
        assert ids(arun, store, ns) == ["x"]
    else:
        with pytest.raises(AgentError, match=f"^policy denied: {refusal}$"):
            arun(lambda: store.put(item("x", ns)))
        assert ids(arun, store, ns) == []


def test_an_agent_read_merges_the_team_newest_first_and_cuts_to_the_limit(arun):
    store = scoped("t1", True)
    for ts in (10, 30, 50):
        arun(lambda: store.put(item(f"own{ts}", NS.agent("a1"), ts)))
    for ts in (20, 40):
        arun(lambda: store.put(item(f"team{ts}", NS.team("t1"), ts)))
    assert ids(arun, store, NS.agent("a1"), 4) == ["own50", "team40", "own30", "team20"]
    assert ids(arun, store, NS.team("t1"), 1) == ["team40"]
    assert ids(arun, store, NS.agent("other")) == ["team40", "team20"]


def test_stores_share_nothing_with_each_other_or_the_parent(arun):
    parent = m.in_memory_store()
    one = org.namespaced_memory(parent, NS.agent("a1"))
    two = org.namespaced_memory(parent, NS.agent("a1"))
    assert type(one) is m.MemoryStore
    arun(lambda: one.put(item("x", NS.agent("a1"))))
    assert ids(arun, two, NS.agent("a1")) == []
    assert ids(arun, parent, NS.agent("a1")) == []


@pytest.mark.parametrize("ns,debug", [(NS.team("t1"), 'Team(TeamId("t1"))'), (NS.org("o"), 'Org(OrgId("o"))')])
def test_namespaced_memory_wants_an_agent_namespace(ns, debug):
    with pytest.raises(ValueError) as e:
        org.namespaced_memory(m.in_memory_store(), ns)
    assert str(e.value) == f"namespaced_memory requires an Agent namespace, got {debug}"


@pytest.mark.parametrize("kwargs,name", [
    ({"parent": "store"}, "parent"), ({"namespace": "a1"}, "namespace"), ({"org_id": 1}, "org_id"),
    ({"team_id": 1}, "team_id"), ({"allow_team_write": 1}, "allow_team_write"),
])
def test_namespaced_memory_arguments_name_themselves(kwargs, name):
    args = {"parent": m.in_memory_store(), "namespace": NS.agent("a1"), **kwargs}
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        org.namespaced_memory(**args)


# ---- swarm -------------------------------------------------------------------------------------

def counting(special_at=None, special=None):
    def answer(x, step):
        return special if step == special_at else {"n": step}
    return answer


STOPS = [
    ("done at once", 16, 1, {"done": True, "x": 1}, 1, {"done": True, "x": 1}),
    ("never done", 3, None, None, 3, {"n": 3}),
    ("no steps", 0, None, None, 0, {"start": 1}),
    ("done false", 3, 1, {"done": False}, 3, {"n": 3}),
    ("done as text", 3, 1, {"done": "true"}, 3, {"n": 3}),
    ("done as one", 3, 1, {"done": 1}, 3, {"n": 3}),
    ("done nested", 3, 1, {"result": {"done": True}}, 3, {"n": 3}),
]


@pytest.mark.parametrize("max_steps,at,special,calls,result", [r[1:] for r in STOPS], ids=[r[0] for r in STOPS])
def test_swarm_stop_conditions(max_steps, at, special, calls, result):
    rec = Recorder()
    loop = org.swarm_loop("planner", [rec.agent("planner", counting(at, special))], max_steps)
    assert loop.call_sync({"start": 1}) == result
    assert len(rec.calls) == calls


def test_each_step_gets_the_previous_output_and_a_fresh_context(arun):
    rec = Recorder()
    loop = org.swarm_loop("planner", [rec.agent("planner", counting())], max_steps=3)
    assert loop.label == "swarm:planner"
    assert arun(lambda: loop.call("in", {"agent_id": "caller", "tokens": 5, "trace": ["t"]})) == {"n": 3}
    assert [x for _, x, _ in rec.calls] == ["in", {"n": 1}, {"n": 2}]
    fresh = {"tokens_remaining": 8192, "time_ms_remaining": 30000, "money_micro_usd_remaining": 1000000,
             "iterations_remaining": 16, "trace": []}
    assert [ctx for _, _, ctx in rec.calls] == [fresh] * 3


def test_the_pool_is_keyed_by_label_and_a_later_duplicate_wins():
    rec = Recorder()
    agents = [rec.agent("coder", lambda x, i: {"done": True, "by": "first"}), rec.agent("planner"),
              rec.agent("coder", lambda x, i: {"done": True, "by": "second"})]
    assert org.swarm_loop("coder", agents).call_sync(None) == {"done": True, "by": "second"}
    assert rec.order == ["coder"]


def test_a_failing_step_fails_the_call():
    rec = Recorder()

    def answer(x, step):
        if step == 2:
            raise RuntimeError("step two")
        return {"n": step}
    with pytest.raises(AgentError, match="RuntimeError: step two"):
        org.swarm_loop("a", [rec.agent("a", answer)]).call_sync(None)
    assert len(rec.calls) == 2


@pytest.mark.parametrize("agents", [[], ["planner", "coder"]])
def test_an_initial_agent_missing_from_the_pool_is_refused_at_once(agents):
    rec = Recorder()
    with pytest.raises(ValueError) as e:
        org.swarm_loop('x"y', [rec.agent(a) for a in agents])
    assert str(e.value) == 'swarm_loop: initial_agent "x\\"y" not present in agents pool'


@pytest.mark.parametrize("args,exc,text", [
    ((1, []), TypeError, "^argument 'initial_agent'"),
    (("a", "a"), TypeError, "Can't extract `str` to `Vec`"),
    (("a", [1]), TypeError, "^argument 'agents'"),
    (("a", [], "3"), TypeError, "^argument 'max_steps'"),
    (("a", [], -1), OverflowError, None),
    (("a", [], 2**32), OverflowError, None),
])
def test_swarm_loop_arguments_are_checked(args, exc, text):
    with pytest.raises(exc, match=text):
        org.swarm_loop(*args)


def test_active_agent_slot():
    slot = org.ActiveAgent("planner")
    assert slot.get() == "planner"
    assert repr(slot) == 'ActiveAgent(current="planner")'
    assert slot.set("co\"der") is None
    assert slot.get() == 'co"der'
    assert repr(slot) == 'ActiveAgent(current="co\\"der")'
    with pytest.raises(TypeError, match="^argument 'initial'"):
        org.ActiveAgent(1)
    with pytest.raises(TypeError, match="^argument 'value'"):
        slot.set(None)
