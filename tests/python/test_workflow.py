import asyncio

import pytest

import nuvro_agents._native as native
from nuvro_agents._native import workflow as wf

WorkflowError = native.errors.WorkflowError


@pytest.fixture(autouse=True)
def clean_registries():
    wf.clear_workflow_registries()
    yield
    wf.clear_workflow_registries()


class Recorder:
    """A step object that records its inputs and answers with `fn`."""

    def __init__(self, fn=lambda x: x):
        self.fn = fn
        self.inputs = []

    def call(self, x, ctx):
        self.inputs.append(x)
        return self.fn(x)


def spec(steps, edges=None, **extra):
    s = {"id": "w", "entry": "a", "steps": steps, **extra}
    if edges is not None:
        s["edges"] = edges
    return s


def invoke(key):
    return {"kind": "invoke", "callable_key": key}


@pytest.mark.asyncio
async def test_a_failed_run_resumes_after_its_completed_steps():
    a, c = Recorder(lambda x: x + 1), Recorder(lambda x: x * 10)
    broken = [True]

    def b_fn(x):
        if broken[0]:
            raise RuntimeError("b broke")
        return x + 100

    b = Recorder(b_fn)
    for key, obj in {"a": a, "b": b, "c": c}.items():
        wf.register_workflow_callable(key, obj)
    runner = wf.WorkflowRunner.from_dict(
        spec({k: invoke(k) for k in "abc"}, [["a", "b"], ["b", "c"]]))

    with pytest.raises(WorkflowError, match="guest callable: .*b broke"):
        await runner.run(1)
    assert (a.inputs, b.inputs, c.inputs) == ([1], [2], [])

    broken[0] = False
    assert await runner.run(5) == 1050
    assert (a.inputs, b.inputs, c.inputs) == ([1], [2, 5], [105])
    # Finished: replays without calling anything, whatever the input.
    assert await runner.run("ignored") == 1050
    assert len(a.inputs) + len(b.inputs) + len(c.inputs) == 4
    # A new runner starts with an empty journal.
    fresh = wf.WorkflowRunner.from_dict(spec({k: invoke(k) for k in "abc"}, [["a", "b"], ["b", "c"]]))
    assert await fresh.run(0) == 1010


@pytest.mark.asyncio
async def test_coroutine_steps_are_awaited_and_factories_are_made_once():
    made = []

    class Counter:
        def __init__(self):
            made.append(self)
            self.n = 0

        async def call(self, x, ctx):
            await asyncio.sleep(0)
            self.n += 1
            assert ctx == {}
            return self.n

    wf.register_workflow_callable("count", lambda: Counter())  # a factory: it has no `call`
    runner = wf.WorkflowRunner.from_dict(
        spec({"a": invoke("count"), "b": invoke("count")}, [["a", "b"]]))
    assert await runner.run(None) == 2
    assert len(made) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("predicate, expected", [
    (lambda v: v == 3, "t"),
    (lambda v: v != 3, "f"),
    (type("P", (), {"evaluate": lambda self, v: True})(), "t"),
    (object(), "f"),  # neither evaluate nor callable
])
async def test_branch_outputs_its_target_and_both_targets_run(predicate, expected):
    t, f = Recorder(), Recorder()
    wf.register_workflow_callable("t", t)
    wf.register_workflow_callable("f", f)
    wf.register_workflow_predicate("p", predicate)
    runner = wf.WorkflowRunner.from_dict(spec(
        {"s": {"kind": "branch", "predicate_key": "p", "if_true": "t", "if_false": "f"},
         "t": invoke("t"), "f": invoke("f")},
        [["s", "t"], ["s", "f"]]))
    assert await runner.run(3) == {"branch": expected}
    assert t.inputs == [{"branch": expected}] and f.inputs == [{"branch": expected}]


async def _async_predicate(v):
    return False


def _raising_predicate(v):
    raise ValueError("bad predicate")


@pytest.mark.asyncio
@pytest.mark.parametrize("predicate, text", [
    (_raising_predicate, "guest predicate: .*bad predicate"),
    (_async_predicate, "guest predicate: a predicate must not return a coroutine"),
])
async def test_a_broken_predicate_fails_the_branch(predicate, text):
    wf.register_workflow_predicate("p", predicate)
    runner = wf.WorkflowRunner.from_dict(spec(
        {"s": {"kind": "branch", "predicate_key": "p", "if_true": "t", "if_false": "f"}}))
    with pytest.raises(WorkflowError, match=text):
        await runner.run(1)


@pytest.mark.asyncio
async def test_a_cycle_fails_at_run_and_bad_input_at_the_call():
    wf.register_workflow_callable("e", Recorder())
    runner = wf.WorkflowRunner.from_dict(spec({"a": invoke("e")}, [["a", "a"]]))
    with pytest.raises(WorkflowError, match="dag has a cycle$"):
        await runner.run(1)
    with pytest.raises(Exception):
        runner.run(object())


@pytest.mark.asyncio
@pytest.mark.parametrize("result, text", [
    (lambda x, ctx: object(), "guest callable result: "),
    ("not callable", "guest callable: "),
])
async def test_step_failures_carry_their_stage(result, text):
    if callable(result):
        target = type("T", (), {"call": lambda self, x, ctx: result(x, ctx)})()
    else:
        target = result
    wf.register_workflow_callable("e", target)
    runner = wf.WorkflowRunner.from_dict(spec({"a": invoke("e")}))
    with pytest.raises(WorkflowError, match=text):
        await runner.run(1)


BRANCH = {"kind": "branch", "predicate_key": "p", "if_true": "x", "if_false": "y"}


@pytest.mark.parametrize("bad, exc, text", [
    ([], TypeError, "spec"),
    ({"entry": "a", "steps": {}}, KeyError, "workflow spec: missing 'id'"),
    ({"id": 1, "entry": "a", "steps": {}}, TypeError, ""),
    ({"id": "w", "steps": {}}, KeyError, "workflow spec: missing 'entry'"),
    ({"id": "w", "entry": "a"}, KeyError, "workflow spec: missing 'steps'"),
    ({"id": "w", "entry": "a", "steps": []}, ValueError, "workflow spec: 'steps' must be a dict"),
    (spec({1: {}}), TypeError, ""),
    (spec({"a": 1}), ValueError, 'workflow spec: step "a" must map to a dict'),
    (spec({"a": {}}), KeyError, "workflow spec: step \"a\" missing 'kind'"),
    (spec({"a": {"kind": "invoke"}}), KeyError, "workflow spec: invoke step \"a\" missing 'callable_key'"),
    (spec({"a": invoke("nope")}), KeyError, 'no workflow callable registered with key "nope"'),
    (spec({"a": {"kind": "branch", "predicate_key": "p"}}), KeyError,
     "workflow spec: branch step \"a\" missing 'if_true'"),
    (spec({"a": dict(BRANCH, predicate_key="nope")}), KeyError,
     'no workflow predicate registered with key "nope"'),
    (spec({"a": {"kind": "parallel"}}), ValueError,
     'step kind "parallel" not yet supported in Python wrapper (Phase C v0)'),
    (spec({"a": {"kind": "Invoke"}}), ValueError, 'unknown step kind "Invoke"'),
    ({"id": "w", "entry": "a", "steps": {}, "edges": None}, ValueError, "workflow spec: 'edges' must be a list of [from, to] pairs"),
    (spec({}, [("a", "b")]), ValueError, "workflow spec: each edge must be a [from, to] pair"),
    (spec({}, [["a", "b", "c"]]), ValueError, "workflow spec: each edge must be a 2-element [from, to] pair"),
    (spec({}, [["a", 1]]), TypeError, ""),
])
def test_from_dict_refuses_malformed_specs(bad, exc, text):
    wf.register_workflow_callable("e", Recorder())
    wf.register_workflow_predicate("p", lambda v: True)
    with pytest.raises(exc) as info:
        wf.WorkflowRunner.from_dict(bad)
    message = info.value.args[0] if exc is KeyError else str(info.value)
    assert text in message


def test_step_kinds():
    assert [wf.StepKind(n).name for n in ("invoke", "branch", "parallel", "loop", "map", "human")] == \
        ["invoke", "branch", "parallel", "loop", "map", "human"]
    assert wf.StepKind.loop_().name == "loop"
    assert repr(wf.StepKind.loop_()) == 'StepKind("loop")'
    assert hash(wf.StepKind("loop")) == 1575592454949160026
    assert wf.StepKind("map") == wf.StepKind.map() and wf.StepKind("map") != wf.StepKind.human()
    assert wf.StepKind("map") != "map"
    for bad in ("loop_", "Invoke"):
        with pytest.raises(ValueError, match=f'unknown step kind: "{bad}"'):
            wf.StepKind(bad)
    with pytest.raises(TypeError):
        wf.StepKind("map") < wf.StepKind("map")


def test_clear_counts_both_registries_and_runners_keep_their_objects():
    wf.register_workflow_callable("a", Recorder())
    wf.register_workflow_callable("b", Recorder())
    wf.register_workflow_predicate("p", lambda v: True)
    runner = wf.WorkflowRunner.from_dict(spec({"a": invoke("a")}))
    assert wf.clear_workflow_registries() == 3
    assert wf.clear_workflow_registries() == 0

    async def go():
        return await runner.run(7)

    assert asyncio.run(go()) == 7


def test_a_replaced_entry_may_register_again_from_its_finaliser():
    class Reregisters:
        def call(self, x, ctx):
            return x

        def __del__(self):
            wf.register_workflow_predicate("again", lambda v: True)

    wf.register_workflow_callable("k", Reregisters())
    wf.register_workflow_callable("k", Recorder())
    assert wf.clear_workflow_registries() == 2
