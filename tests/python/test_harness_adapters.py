"""Harnesses built from registry keys: `harness.Harness.from_spec` and the loop and termination
registrations of `guest`."""

import asyncio
import itertools

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest, harness as h

HarnessError = n.errors.HarnessError
Harness = h.Harness
_keys = itertools.count()


def run(start):
    async def main():
        return await start()
    return asyncio.run(main())


def spec():
    return h.HarnessSpec("adapted", "0.1.0", 900)


def loop_key(obj):
    key = f"loop{next(_keys)}"
    guest.register_loop_strategy_factory(key, obj)
    return key


def termination_key(obj):
    key = f"term{next(_keys)}"
    guest.register_termination_factory(key, obj)
    return key


class Counting:
    """Continues with the iteration number, in the kind form; records each state it sees."""

    def __init__(self):
        self.calls = []

    def step(self, state):
        self.calls.append(state)
        return {"kind": "continue", "working_memory": state["iteration"], "label": f"s{state['iteration']}"}


def build_and_run(loop, termination):
    return run(Harness.from_spec(spec(), loop_key(loop), termination).run)


# ---- the module surface -----------------------------------------------------------------------


def test_the_adapters_harness_replaces_the_module_attribute():
    assert h.__all__.count("Harness") == 2
    assert hasattr(Harness, "from_spec") and not hasattr(Harness, "as_callable")
    assert guest.__all__[-2:] == ["register_loop_strategy_factory", "register_termination_factory"]
    with pytest.raises(TypeError, match="No constructor defined for Harness"):
        Harness()


def test_registration_returns_the_guest_handle_of_the_kind():
    handle = guest.register_loop_strategy_factory("reg-a", Counting())
    assert (handle.kind, handle.key) == ("loop_strategy", "reg-a")
    assert guest.register_termination_factory("reg-b", object()).kind == "termination"
    with pytest.raises(TypeError, match="argument 'key'"):
        guest.register_termination_factory(1, object())


def test_the_two_registries_are_separate():
    guest.register_loop_strategy_factory("shared-key", Counting())
    with pytest.raises(KeyError):
        h.loop_strategy_from_factory("shared-key")
    guest.register_strategy_factory("loop", "only-strategy", Counting())
    with pytest.raises(KeyError, match="no loop_strategy registered with key only-strategy"):
        Harness.from_spec(spec(), "only-strategy", "iteration_cap")


def test_a_built_harness_shows_its_id_and_runs_repeatedly():
    harness = Harness.from_spec(spec(), loop_key(Counting()), "iteration_cap:2")
    assert (harness.id, repr(harness)) == ("adapted", "Harness(id=adapted)")
    assert run(harness.run) == run(harness.run) == 2


# ---- termination keys -------------------------------------------------------------------------


@pytest.mark.parametrize("key, steps", [("iteration_cap", 100), ("iteration_cap:0", 0), ("iteration_cap:+5", 5)])
def test_the_iteration_cap_keys_bound_the_number_of_steps(key, steps):
    loop = Counting()
    assert build_and_run(loop, key) == (steps or None)
    assert len(loop.calls) == steps


@pytest.mark.parametrize("rest, reason", [
    ("", "cannot parse integer from empty string"),
    ("-1", "invalid digit found in string"),
    ("x", "invalid digit found in string"),
    ("+", "invalid digit found in string"),
    (" 1", "invalid digit found in string"),
    (str(2**64), "number too large to fit in target type"),
])
def test_a_malformed_cap_raises_value_error(rest, reason):
    with pytest.raises(ValueError) as e:
        Harness.from_spec(spec(), loop_key(Counting()), "iteration_cap:" + rest)
    assert str(e.value) == f"iteration_cap requires an integer N (got {rest}): {reason}"


def test_other_iteration_cap_keys_are_refused_and_the_rest_are_looked_up():
    key = loop_key(Counting())
    with pytest.raises(ValueError) as e:
        Harness.from_spec(spec(), key, "iteration_caps")
    assert str(e.value) == ('unrecognized termination key iteration_caps; expected "iteration_cap" or '
                            '"iteration_cap:<N>"')
    for other in ("iteration", "my_cap"):
        with pytest.raises(KeyError) as e:
            Harness.from_spec(spec(), key, other)
        assert e.value.args[0] == (f"no termination registered with key {other}; register one via "
                                   'guest.register_termination_factory() or use "iteration_cap[:<N>]"')


def test_the_loop_key_is_checked_first():
    with pytest.raises(KeyError) as e:
        Harness.from_spec(spec(), "missing-loop", "iteration_caps")
    assert e.value.args[0] == ("no loop_strategy registered with key missing-loop; register one via "
                               "guest.register_loop_strategy_factory()")


def test_from_spec_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'spec'"):
        Harness.from_spec("spec", "a", "b")
    with pytest.raises(TypeError, match="argument 'termination_key'"):
        Harness.from_spec(spec(), "a", 3)


# ---- the guest loop strategy ------------------------------------------------------------------


def test_step_sees_the_whole_state_with_its_history():
    loop = Counting()
    assert build_and_run(loop, "iteration_cap:3") == 3
    third = loop.calls[2]
    assert list(third) == ["iteration", "remaining_tokens", "working_memory", "history"]
    assert (third["iteration"], third["remaining_tokens"], third["working_memory"]) == (3, 900, 2)
    assert [list(e) for e in third["history"]] == [["iteration", "outcome", "timestamp_ms"]] * 2
    assert [(e["iteration"], e["outcome"]) for e in third["history"]] == [(1, "s1"), (2, "s2")]


@pytest.mark.parametrize("returned, result", [
    ({"kind": "DONE", "output": 3}, 3),
    ({"kind": "continue"}, None),
    ({"Done": {"output": 1, "label": "end"}}, 1),
    ({"Continue": {"working_memory": [1], "label": "x"}}, [1]),
])
def test_step_results_in_either_form(returned, result):
    class Loop:
        def step(self, state):
            return returned
    assert build_and_run(Loop(), "iteration_cap:1") == result


@pytest.mark.parametrize("returned, tail", [
    ({"kind": "stop"}, "returned invalid StepOutcome: unknown StepOutcome kind stop"),
    (5, "returned invalid StepOutcome: invalid type: integer `5`, expected string or map"),
    ({"Continue": {"label": "x"}}, "returned invalid StepOutcome: missing field `working_memory`"),
])
def test_an_invalid_step_result_fails_the_run_with_harness_error(returned, tail):
    class Loop:
        def step(self, state):
            return returned
    key = loop_key(Loop())
    with pytest.raises(HarnessError) as e:
        run(Harness.from_spec(spec(), key, "iteration_cap:1").run)
    assert str(e.value) == f"strategy resolution failed: guest loop_strategy {key} {tail}"


def test_a_step_that_raises_or_is_awaited():
    class Raises:
        def step(self, state):
            raise ValueError("bad")

    class Awaits:
        async def step(self, state):
            await asyncio.sleep(0)
            return {"kind": "done", "output": "async"}

    key = loop_key(Raises())
    with pytest.raises(HarnessError) as e:
        run(Harness.from_spec(spec(), key, "iteration_cap:1").run)
    assert str(e.value) == f"strategy resolution failed: guest loop_strategy {key}.step() raised: ValueError: bad"
    assert build_and_run(Awaits(), "iteration_cap:1") == "async"


# ---- the guest termination --------------------------------------------------------------------


@pytest.mark.parametrize("answer, stops", [
    (True, True), (False, False), (None, False), (1, False), ("no", True), ("", False), ([1], False),
    ({"done": False}, True), ({"terminate": True}, True), ({"terminate": 1}, False), ({}, False),
])
def test_termination_answers_are_judged_by_their_json_form(answer, stops):
    class Term:
        def should_terminate(self, state):
            # Asked before each step: go on at 0, judge `answer` after step 1, stop after step 2.
            return [None, answer, {"done": 1}][state["iteration"]]
    assert build_and_run(Counting(), termination_key(Term())) == (1 if stops else 2)


def test_a_termination_that_raises_fails_the_run_with_the_python_error():
    class Term:
        def should_terminate(self, state):
            if state["iteration"] == 2:
                raise RuntimeError("broken termination")
            return False
    key = termination_key(Term())
    loop = Counting()
    with pytest.raises(HarnessError) as e:
        build_and_run(loop, key)
    assert str(e.value) == (f"strategy resolution failed: guest termination {key}.should_terminate() raised: "
                            "RuntimeError: broken termination")
    assert len(loop.calls) == 2


# ---- objects registered as factories ----------------------------------------------------------


def test_loop_and_termination_factories_are_made_once_per_harness_and_kept():
    made = []

    class Loop(Counting):
        def __init__(self):
            super().__init__()
            made.append(self)

    class Term:
        def __init__(self):
            made.append(self)
            self.asked = 0

        def should_terminate(self, state):
            self.asked += 1
            return self.asked > 3

    harness = Harness.from_spec(spec(), loop_key(lambda: Loop()), termination_key(lambda: Term()))
    assert run(harness.run) == 3
    # The kept termination counts on from its first run, so it stops before any step.
    assert run(harness.run) is None
    assert len(made) == 2
    (loop,) = [m for m in made if isinstance(m, Loop)]
    (term,) = [m for m in made if isinstance(m, Term)]
    assert len(loop.calls) == 3 and term.asked == 5


def test_a_factory_that_raises_fails_that_step_and_is_tried_again():
    attempts = []

    def factory():
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("not yet")
        return Counting()

    key = loop_key(factory)
    harness = Harness.from_spec(spec(), key, "iteration_cap:2")
    with pytest.raises(HarnessError) as e:
        run(harness.run)
    assert str(e.value) == f"strategy resolution failed: guest loop_strategy {key}.step() raised: RuntimeError: not yet"
    assert run(harness.run) == 2
    assert run(harness.run) == 2
    assert len(attempts) == 2


@pytest.mark.parametrize("step, tail", [
    ("awaited", " await: ValueError: late"),
    ("unencodable", " result: "),
])
def test_awaiting_and_reading_a_step_result_fail_with_their_step(step, tail):
    class Loop:
        async def awaited(self, state):
            raise ValueError("late")

        def unencodable(self, state):
            return object()

    class Chosen:
        pass

    Chosen.step = getattr(Loop, step)
    key = loop_key(Chosen())
    with pytest.raises(HarnessError) as e:
        run(Harness.from_spec(spec(), key, "iteration_cap:1").run)
    assert str(e.value).startswith(f"strategy resolution failed: guest loop_strategy {key}{tail}")
