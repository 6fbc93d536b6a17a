"""Pipelines, fan-outs and the decorator functions of the `callable` submodule."""

import asyncio
import time

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import callable as c

AgentError = n.errors.AgentError
Callable, Pipeline = c.Callable, c.Pipeline


def run(start):
    async def main():
        return await start()
    return asyncio.run(main())


def const(label, value):
    return Callable.from_callable(lambda x, ctx: value, label)


def recording(label, answer=lambda x: x):
    calls = []

    def target(x, ctx):
        calls.append(x)
        return answer(x)

    return Callable.from_callable(target, label), calls


def fails(label, exc=ValueError("boom")):
    def target(x, ctx):
        raise exc
    return Callable.from_callable(target, label)


# ---- Pipeline ---------------------------------------------------------------------------------


def test_builder_methods_return_none_and_the_label_spells_the_stages():
    p = Pipeline.from_(const("a", 1))
    assert p.then(const("b", 2)) is None
    assert p.assign("k", const("c", 3)) is None
    assert p.fan_out_with({"y": Callable.identity(), "x": const("x", 0)}) is None
    assert p.passthrough() is None
    built = p.build()
    assert built.label == "a | b.assign(k) | fan_out(y,x) | passthrough"
    assert built.call_sync() == {"x": 0, "y": {"input": 2, "k": 3}}


def test_after_build_every_method_refuses_but_converts_its_arguments_first():
    p = Pipeline.from_(const("a", 1))
    p.then(const("b", 2))
    assert p.build().label == "a | b"
    with pytest.raises(RuntimeError, match="^pipeline already built$"):
        p.build()
    for method, args in [(p.then, (Callable.identity(),)), (p.assign, ("k", Callable.identity())),
                         (p.fan_out_with, ({},)), (p.passthrough, ())]:
        with pytest.raises(RuntimeError, match="^pipeline already built$"):
            method(*args)
    with pytest.raises(TypeError, match="^argument 'c': 'int' object cannot be converted to 'Callable'$"):
        p.then(5)
    with pytest.raises(TypeError, match="^argument 'key': "):
        p.assign(1, Callable.identity())


@pytest.mark.parametrize("value, key, expected", [
    ({"a": 1}, "k", {"a": 1, "k": 2}),
    (5, "k", {"input": 5, "k": 2}),
    (5, "input", {"input": 2}),
    ({"k": 1}, "k", {"k": 2}),
])
def test_assign_adds_the_stage_result_to_the_current_value(value, key, expected):
    p = Pipeline.from_(Callable.identity())
    p.assign(key, const("two", 2))
    assert p.build().call_sync(value) == expected


def test_a_failing_stage_stops_the_pipeline():
    later, calls = recording("later")
    p = Pipeline.from_(Callable.identity())
    p.then(fails("mid"))
    p.then(later)
    with pytest.raises(AgentError, match="^internal: py callable: ValueError: boom$"):
        p.build().call_sync(1)
    assert calls == []


def test_one_callable_may_sit_in_many_compositions():
    inc = Callable.from_callable(lambda x, ctx: x + 1, "inc")
    p = Pipeline.from_(inc)
    p.then(inc)
    p.then(inc)
    twice = p.build()
    assert twice.call_sync(0) == 3
    assert c.fan_out_({"a": twice, "b": inc}).call_sync(0) == {"a": 3, "b": 1}


# ---- fan-out ------------------------------------------------------------------------------------


def test_fan_out_gathers_by_name_and_labels_in_the_given_order():
    f = c.fan_out_({"b": const("b", "B"), "a": const("a", "A")})
    assert f.label == "fan_out(b,a)"
    assert f.call_sync() == {"a": "A", "b": "B"}
    assert c.fan_out_({}).call_sync() == {}


def test_fan_out_reports_the_first_failing_branch_by_name():
    def slow_fail(x, ctx):
        time.sleep(0.05)
        raise ValueError("a failed")
    f = c.fan_out_({"b": fails("b", ValueError("b failed")), "a": Callable.from_callable(slow_fail)})
    with pytest.raises(AgentError, match="^internal: py callable: ValueError: a failed$"):
        f.call_sync()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_fan_out_branches_have_no_event_loop_for_async_targets():
    async def co(x, ctx):
        return x

    async def main():
        return await c.fan_out_({"x": Callable.from_callable(co)}).call(1)

    with pytest.raises(AgentError, match="^internal: py callable inspect: RuntimeError"):
        asyncio.run(main())


@pytest.mark.parametrize("branches, error, text", [
    ([("a", None)], TypeError, "^argument 'branches': 'list' object cannot be converted to 'PyDict'$"),
    ({1: Callable.identity()}, TypeError, "^'int' object cannot be converted to 'PyString'$"),
    ({"a": len}, TypeError, "^'builtin_function_or_method' object cannot be converted to 'Callable'$"),
])
def test_fan_out_branch_errors(branches, error, text):
    with pytest.raises(error, match=text):
        c.fan_out_(branches)
    with pytest.raises(error, match=text):
        Pipeline.from_(Callable.identity()).fan_out_with(branches)


# ---- decorators ----------------------------------------------------------------------------------


def test_decorator_labels():
    p = Callable.from_callable(len)
    assert c.with_timeout_(c.with_retry_(p), 10).label == "timeout(retry(py_callable))"
    assert c.with_fallbacks_(p, [const("alt", 1)]).label == "fallback(py_callable)"
    assert c.with_config_(p).label == "config(py_callable)"
    assert c.with_config_(p, run_name="r").label == "r"
    assert c.branch_(bool, const("a", 1), const("b", 2)).label == "branch(a | b)"


def test_the_aliases_are_the_same_function_objects():
    for alias in ["with_retry", "with_timeout", "with_fallbacks", "with_config", "fan_out", "branch"]:
        assert getattr(c, alias) is getattr(c, alias + "_")
    assert not hasattr(c, "lambda") and not hasattr(c, "passthrough_")


def test_retry_calls_up_to_max_attempts_and_returns_the_last_error():
    attempts = []

    def target(x, ctx):
        attempts.append(time.monotonic())
        raise ValueError(f"attempt {len(attempts)}")

    r = c.with_retry_(Callable.from_callable(target), initial_backoff_ms=20, backoff_multiplier=2.0)
    with pytest.raises(AgentError, match="^internal: py callable: ValueError: attempt 3$"):
        r.call_sync()
    assert len(attempts) == 3
    assert attempts[1] - attempts[0] >= 0.02 and attempts[2] - attempts[1] >= 0.04

    never, calls = recording("never")
    with pytest.raises(AgentError, match="^internal: retry exhausted with no error$"):
        c.with_retry_(never, max_attempts=0).call_sync()
    assert calls == []


def test_retry_argument_errors_name_the_argument():
    ident = Callable.identity()
    with pytest.raises(TypeError, match="^argument 'inner': "):
        c.with_retry_(1)
    with pytest.raises(OverflowError):
        c.with_retry_(ident, max_attempts=2**32)
    with pytest.raises(TypeError, match="^argument 'backoff_multiplier': "):
        c.with_retry_(ident, backoff_multiplier="2")


def test_timeout_fails_a_slow_async_target_with_the_duration_text():
    async def slow(x, ctx):
        await asyncio.sleep(5)

    t = c.with_timeout_(Callable.from_callable(slow), 50)
    started = time.monotonic()
    with pytest.raises(AgentError, match="^internal: timed out after 50ms$"):
        run(lambda: t.call())
    assert time.monotonic() - started < 2
    assert run(lambda: c.with_timeout_(Callable.identity(), 0).call(3)) == 3
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'milliseconds'"):
        c.with_timeout_(Callable.identity())


def test_fallbacks_return_the_last_alternates_error():
    f = c.with_fallbacks_(fails("p", ValueError("primary")), [fails("a", ValueError("alternate"))])
    with pytest.raises(AgentError, match="^internal: py callable: ValueError: alternate$"):
        f.call_sync()
    with pytest.raises(AgentError, match="^internal: fallbacks exhausted$"):
        c.with_fallbacks_(fails("p"), []).call_sync()
    assert c.with_fallbacks_(fails("p"), [fails("a"), const("b", "ok")]).call_sync() == "ok"
    with pytest.raises(TypeError, match="^argument 'alternates': Can't extract `str` to `Vec`$"):
        c.with_fallbacks_(Callable.identity(), "ab")


def test_config_checks_its_tags_and_metadata():
    ident = Callable.identity()
    assert c.with_config_(ident, tags=None, metadata=None).call_sync(1) == 1
    assert c.with_config_(ident, metadata={"m": 1}).call_sync(1) == 1
    with pytest.raises(ValueError, match=r"^with_config\(metadata=\.\.\.\) must be a dict or None$"):
        c.with_config_(ident, metadata=[1])
    with pytest.raises(TypeError, match="^argument 'tags': Can't extract `str` to `Vec`$"):
        c.with_config_(ident, tags="t")
    with pytest.raises(TypeError, match="^argument 'run_name': "):
        c.with_config_(ident, run_name=1)


def test_branch_calls_only_the_chosen_side():
    yes, yes_calls = recording("yes")
    no, no_calls = recording("no")
    b = c.branch_(lambda x: x > 0, yes, no)
    assert b.call_sync(3) == 3 and b.call_sync(-3) == -3
    assert yes_calls == [3] and no_calls == [-3]


def test_a_raising_predicate_fails_the_branch_instead_of_choosing_if_false():
    yes, yes_calls = recording("yes")
    no, no_calls = recording("no")

    def predicate(x):
        raise ValueError("cannot tell")

    with pytest.raises(AgentError, match="^internal: py predicate: ValueError: cannot tell$"):
        c.branch_(predicate, yes, no).call_sync(1)
    assert yes_calls == [] and no_calls == []


def test_a_coroutine_predicate_counts_as_true():
    async def predicate(x):
        return False

    with pytest.warns(RuntimeWarning, match="never awaited"):
        assert c.branch_(predicate, const("t", "true side"), const("f", "false side")).call_sync(0) == "true side"
        import gc
        gc.collect()
