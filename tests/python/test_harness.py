"""The `harness` submodule: specs, strategy handles, the harness built from handles, and the
loop and termination strategies over Python objects and callables."""

import asyncio
import itertools

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest, harness as h
from nuvro_agents._native import callable as c
from nuvro_agents._native import strategy as s

AgentError = n.errors.AgentError
_keys = itertools.count()

# The adapters' Harness replaces this one as the module attribute; the type lives on.
LoopHarness = next(t for t in object.__subclasses__()
                   if t.__module__ == "nuvro_agents._native.harness" and t.__name__ == "Harness"
                   and hasattr(t, "as_callable"))


def run(start):
    async def main():
        return await start()
    return asyncio.run(main())


def spec(budget=8000):
    return h.HarnessSpec("h1", "1.0.0", budget)


def loop_of(obj):
    key = f"loop{next(_keys)}"
    guest.register_strategy_factory("loop", key, obj)
    return h.loop_strategy_from_factory(key)


def termination_of(obj):
    key = f"term{next(_keys)}"
    guest.register_strategy_factory("termination", key, obj)
    return h.termination_from_factory(key)


def run_harness(loop, termination):
    return run(LoopHarness(spec(), loop, termination).run)


class Counting:
    """Continues with the iteration number; says done with "ran on" at iteration `done_at`."""

    def __init__(self, done_at=5):
        self.calls = []
        self.done_at = done_at

    def step(self, state):
        self.calls.append(state)
        if state["iteration"] == self.done_at:
            return {"done": "ran on"}
        return state["iteration"]


def test_the_submodule_adds_its_classes_then_its_functions():
    assert h.__all__[:7] == ["HarnessSpec", "IterationCapTermination", "LoopStrategy", "TerminationStrategy",
                             "HarnessState", "StepEvent", "Harness"]
    assert h.__all__[7:11] == ["iteration_cap", "termination_from_factory", "loop_strategy_from_callable",
                               "loop_strategy_from_factory"]


# ---- records -----------------------------------------------------------------------------------


def test_harness_spec_defaults_and_representation():
    sp = h.HarnessSpec("h", "1.2.3")
    assert (sp.id, sp.version, sp.initial_token_budget, sp.eval_suite_id) == ("h", "1.2.3", 8000, None)
    assert repr(sp) == "HarnessSpec(id=h, version=1.2.3, tokens=8000)"
    assert h.HarnessSpec("h", "1.0.0-rc.1+b", 5, "suite").eval_suite_id == "suite"
    assert h.HarnessSpec("h", "1.0.0-rc.1+b").version == "1.0.0-rc.1+b"


def test_harness_spec_argument_errors():
    with pytest.raises(ValueError):
        h.HarnessSpec("h", "1.2")
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            h.HarnessSpec("h", "1.0.0", bad)
    with pytest.raises(TypeError, match="argument 'id'"):
        h.HarnessSpec(1, "1.0.0")


def test_iteration_cap_termination_is_a_plain_record_refused_as_a_strategy():
    cap = h.IterationCapTermination(2**64 - 1)
    assert (cap.cap, repr(cap)) == (2**64 - 1, f"IterationCapTermination(cap={2**64 - 1})")
    with pytest.raises(OverflowError):
        h.iteration_cap(-1)
    with pytest.raises(TypeError, match="argument 'termination': .*'IterationCapTermination'.*'TerminationStrategy'"):
        LoopHarness(spec(), loop_of(Counting()), cap)


def test_handles_and_the_harness_represent_themselves():
    assert repr(h.iteration_cap(1)) == "TerminationStrategy(handle)"
    assert repr(loop_of(Counting())) == "LoopStrategy(handle)"
    assert repr(LoopHarness(spec(), loop_of(Counting()), h.iteration_cap(1))) == "Harness(id=h1)"
    with pytest.raises(TypeError):
        h.HarnessState()


def test_only_an_event_bus_is_accepted_as_bus():
    with pytest.raises(TypeError, match="argument 'bus'"):
        LoopHarness(spec(), loop_of(Counting()), h.iteration_cap(1), object())
    assert run(LoopHarness(spec(), loop_of(Counting()), h.iteration_cap(1), None).run) == 1


# ---- the loop over Python objects ------------------------------------------------------------


def test_a_cap_of_zero_resolves_to_none_without_a_step():
    loop = Counting()
    assert run_harness(loop_of(loop), h.iteration_cap(0)) is None
    assert loop.calls == []


def test_step_sees_iteration_budget_and_working_memory():
    loop = Counting()
    assert run(LoopHarness(spec(77), loop_of(loop), h.iteration_cap(2)).run) == 2
    assert loop.calls == [{"iteration": 1, "remaining_tokens": 77, "working_memory": None},
                          {"iteration": 2, "remaining_tokens": 77, "working_memory": 1}]


@pytest.mark.parametrize("returned, result", [
    ({"done": 5}, 5),
    ({"working_memory": {"n": 1}, "label": "inc"}, {"n": 1}),
    ({"n": 1}, {"n": 1}),
    (7, 7),
    ({"done": 1, "working_memory": 2}, 1),
    ({"done": None}, None),
])
def test_what_step_returns_continues_or_ends_the_run(returned, result):
    class Loop:
        def step(self, state):
            return returned
    # With a cap of one step, a continued value is the result.
    assert run_harness(loop_of(Loop()), h.iteration_cap(1)) == result


def test_an_async_step_is_awaited():
    class Loop:
        async def step(self, state):
            await asyncio.sleep(0)
            return {"done": state["iteration"]}
    assert run_harness(loop_of(Loop()), h.iteration_cap(3)) == 1


@pytest.mark.parametrize("step, prefix", [
    ("raise", "internal: py loop step: ValueError: bad step"),
    ("async_raise", "internal: await: ValueError: bad step"),
    ("unjsonable", "internal: py loop step result: TypeError"),
])
def test_a_failing_step_fails_the_run_with_agent_error(step, prefix):
    class Loop:
        def step(self, state):
            if step == "raise":
                raise ValueError("bad step")
            if step == "unjsonable":
                return object()

            async def fails():
                raise ValueError("bad step")
            return fails()
    with pytest.raises(AgentError) as e:
        run_harness(loop_of(Loop()), h.iteration_cap(3))
    assert type(e.value) is AgentError
    assert str(e.value).startswith(prefix)


def test_a_registered_factory_is_called_once_on_first_need_and_its_instance_kept():
    made = []

    class Loop:
        def __init__(self):
            self.steps = 0
            made.append(self)

        def step(self, state):
            self.steps += 1
            return state["iteration"]

    # A function without a `step` attribute is a factory; a class would answer `step` itself.
    assert run_harness(loop_of(lambda: Loop()), h.iteration_cap(3)) == 3
    assert [m.steps for m in made] == [3]


def test_the_handle_keeps_the_object_it_found():
    guest.register_strategy_factory("loop", "kept", Counting(done_at=1))
    handle = h.loop_strategy_from_factory("kept")
    guest.register_strategy_factory("loop", "kept", object())
    assert run_harness(handle, h.iteration_cap(3)) == "ran on"


def test_a_missing_key_raises_the_registry_key_error():
    with pytest.raises(KeyError, match='strategy:loop.*"nope"'):
        h.loop_strategy_from_factory("nope")
    with pytest.raises(KeyError, match='strategy:termination.*"nope"'):
        h.termination_from_factory("nope")


# ---- termination over Python objects ---------------------------------------------------------


@pytest.mark.parametrize("answer, stops", [
    (True, True),
    ("budget", True),
    (s.Termination.done("x"), True),
    (s.Termination.continue_(), False),
    (False, False),
    (None, False),
    (0, False),
    ("", False),
    ([1], True),
])
def test_termination_answers_are_judged_by_kind_or_truth(answer, stops):
    seen = []

    class Term:
        def should_terminate(self, state):
            seen.append(state)
            return answer if state["iteration"] == 1 else False

    result = run_harness(loop_of(Counting(done_at=3)), termination_of(Term()))
    assert result == (1 if stops else "ran on")
    assert seen[0] == {"iteration": 0, "remaining_tokens": 8000}


def test_a_termination_that_raises_stops_the_run_and_logs_the_error(capfd):
    class Term:
        def should_terminate(self, state):
            raise RuntimeError("broken termination")

    loop = Counting(done_at=1000)
    assert run_harness(loop_of(loop), termination_of(Term())) is None
    assert loop.calls == []
    assert "broken termination" in capfd.readouterr().err


# ---- callables -------------------------------------------------------------------------------


def test_a_callable_loop_continues_with_its_result_until_it_says_done():
    seen = []

    def step(value, ctx):
        seen.append((value, ctx["tokens_remaining"], ctx["iterations_remaining"]))
        return {"done": None} if value == 2 else (value or 0) + 1

    loop = h.loop_strategy_from_callable(c.Callable.from_callable(step))
    assert run(LoopHarness(spec(50), loop, h.iteration_cap(10)).run) is None
    assert [v for v, _, _ in seen] == [None, 1, 2]
    assert seen[0][1:] == (50, 2)
    assert h.loop_strategy_from_callable.__doc__.startswith("Build a `LoopStrategy` from a `Callable`.")


def test_a_failing_callable_fails_the_run_with_its_error():
    def step(value, ctx):
        raise ValueError("no")
    loop = h.loop_strategy_from_callable(c.Callable.from_callable(step))
    with pytest.raises(AgentError, match="py callable: ValueError: no"):
        run_harness(loop, h.iteration_cap(3))


def test_as_callable_runs_the_harness_whatever_its_input():
    harness = LoopHarness(spec(), loop_of(Counting()), h.iteration_cap(2))
    callable_ = harness.as_callable()
    assert callable_.label == "harness"
    assert run(lambda: callable_.call("x")) == run(lambda: callable_.call({"a": 1}, {"tokens": 1})) == 2


def test_one_harness_runs_several_times_at_once_each_from_scratch():
    harness = LoopHarness(spec(), loop_of(Counting(done_at=10**6)), h.iteration_cap(3))

    async def main():
        return await asyncio.gather(harness.run(), harness.run())

    assert run(main) == [3, 3]


def test_cancelling_a_run_that_never_ends_stops_its_steps():
    class Never:
        def should_terminate(self, state):
            return False

    loop = Counting(done_at=-1)
    harness = LoopHarness(spec(), loop_of(loop), termination_of(Never()))

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(harness.run(), 0.2)
        await asyncio.sleep(0.05)
        stopped_at = len(loop.calls)
        await asyncio.sleep(0.2)
        return stopped_at

    stopped_at = run(main)
    assert stopped_at > 0
    assert len(loop.calls) == stopped_at


def test_a_termination_factory_is_made_once_and_its_instance_kept():
    made = []

    class Term:
        def __init__(self):
            self.asked = 0
            made.append(self)

        def should_terminate(self, state):
            self.asked += 1
            return self.asked > 2

    assert run_harness(loop_of(Counting()), termination_of(lambda: Term())) == 2
    assert len(made) == 1 and made[0].asked == 3
