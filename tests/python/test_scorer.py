"""Asynchronous scorers over registered Python objects: results read as outcomes, every failure a
failed outcome naming its step, the once-per-scorer factory rule, and the AsyncScorer handle."""
import asyncio
import gc
import weakref

import pytest

from nuvro_agents._native import eval as ev
from nuvro_agents._native import guest as g


class Returns:
    """A scorer whose `score` returns (or raises) a fixed answer, recording its arguments."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def score(self, expected, actual):
        self.calls.append((expected, actual))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class AsyncReturns(Returns):
    async def score(self, expected, actual):
        return Returns.score(self, expected, actual)


def outcome(o):
    assert type(o) is ev.ScorerOutcome
    return (o.passed, o.score, o.note)


async def score_with(target, expected=1, actual=2, key="k"):
    g.register_scorer_factory(key, target)
    return outcome(await ev.build_guest_async_scorer(key).score(expected, actual))


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, want", [
    ({"passed": True, "score": 1, "note": "ok"}, (True, 1.0, "ok")),
    ({"passed": False, "score": 0.1, "note": "", "extra": [1]}, (False, 0.10000000149011612, "")),
    ((True, 0.5, "half"), (True, 0.5, "half")),
    ([False, -3, "list"], (False, -3.0, "list")),
    (ev.ScorerOutcome(True, 2.5, "object"), (True, 2.5, "object")),
    ({"passed": True, "score": 1e39, "note": ""}, (True, float("inf"), "")),
])
@pytest.mark.parametrize("cls", [Returns, AsyncReturns])
async def test_results_read_as_outcomes(cls, answer, want, empty_registry):
    assert await score_with(cls(answer)) == want


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, note", [
    ({"passed": True, "score": 1}, "result: ValueError: ScorerOutcome deserialize: missing field `note`"),
    ({"passed": 1, "score": 1, "note": ""},
     "result: ValueError: ScorerOutcome deserialize: invalid type: integer `1`, expected a boolean"),
    ((True, 0.5), "result: ValueError: ScorerOutcome deserialize: "
                  "invalid length 2, expected struct ScorerOutcome with 3 elements"),
    ([True, 0.5, "a", 1], "result: ValueError: ScorerOutcome deserialize: "
                          "invalid length 4, expected fewer elements in array"),
    ("ok", "result: ValueError: ScorerOutcome deserialize: invalid type: string \"ok\", expected struct ScorerOutcome"),
    ({1, 2}, "result: TypeError: Object of type set is not JSON serializable"),
    (RuntimeError("boom"), "call: RuntimeError: boom"),
    (BadStr(), "call: BadStr: <exception str() failed>"),
])
async def test_failures_are_failed_outcomes_naming_the_step(answer, note, empty_registry):
    assert await score_with(Returns(answer), key="exact") == (False, 0.0, "guest scorer exact " + note)


@pytest.mark.asyncio
async def test_a_raising_coroutine_fails_at_await(empty_registry):
    assert await score_with(AsyncReturns(RuntimeError("boom"))) == (False, 0.0, "guest scorer k await: RuntimeError: boom")


@pytest.mark.asyncio
async def test_only_coroutines_are_awaited(empty_registry):
    loop = asyncio.get_running_loop()

    class Later:  # awaitable, but no coroutine
        def __await__(self):
            yield
            return [True, 1, ""]

    def ready_future():
        f = loop.create_future()
        f.set_result([True, 1, ""])
        return f

    for make, name in [(Later, "Later"), (ready_future, "Future")]:
        class Gives:
            def score(self, expected, actual):
                return make()
        assert await score_with(Gives()) == (
            False, 0.0, f"guest scorer k result: TypeError: Object of type {name} is not JSON serializable")


@pytest.mark.asyncio
async def test_the_coroutine_runs_on_the_callers_loop(empty_registry):
    seen = []

    class OnLoop:
        async def score(self, expected, actual):
            seen.append(asyncio.get_running_loop())
            return [True, 1, ""]
    await score_with(OnLoop())
    assert seen == [asyncio.get_running_loop()]


@pytest.mark.asyncio
async def test_values_reach_score_as_python_objects_expected_first(empty_registry):
    s = Returns([True, 1, ""])
    g.register_scorer_factory("k", s)
    await ev.build_guest_async_scorer("k").score({"b": [1, None], "a": 1.5}, "text")
    assert s.calls == [({"a": 1.5, "b": [1, None]}, "text")]


@pytest.mark.asyncio
async def test_a_factory_is_called_once_per_scorer_and_its_instance_kept(empty_registry):
    made = []

    class Counter:
        def __init__(self):
            self.n = 0

        def score(self, expected, actual):
            self.n += 1
            return [True, self.n, ""]

    def factory():
        made.append(1)
        return Counter()

    g.register_scorer_factory("f", factory)
    first = ev.build_guest_async_scorer("f")
    assert made == []
    assert [(await first.score(0, 0)).score for _ in range(3)] == [1.0, 2.0, 3.0]
    assert len(made) == 1
    assert (await ev.build_guest_async_scorer("f").score(0, 0)).score == 1.0
    assert len(made) == 2


@pytest.mark.asyncio
async def test_targets_with_score_are_used_as_they_are(empty_registry):
    class WithStatic:
        inits = 0

        def __init__(self):
            WithStatic.inits += 1

        @staticmethod
        def score(expected, actual):
            return [True, expected + actual, "static"]

    assert await score_with(WithStatic, 1, 2) == (True, 3.0, "static")
    assert WithStatic.inits == 0

    class WithMethod:
        def score(self, expected, actual):
            return [True, 0, ""]
    passed, _, note = await score_with(WithMethod)  # `score` unbound: expected lands in `self`
    assert not passed and note.startswith("guest scorer k call: TypeError: ") and "actual" in note


@pytest.mark.asyncio
@pytest.mark.parametrize("target, note", [
    (lambda: 1 / 0, "call: ZeroDivisionError: division by zero"),
    (lambda: 5, "call: AttributeError: 'int' object has no attribute 'score'"),
    (5, "call: AttributeError: 'int' object has no attribute 'score'"),
])
async def test_targets_without_score(target, note, empty_registry):
    assert await score_with(target) == (False, 0.0, "guest scorer k " + note)


@pytest.mark.asyncio
async def test_a_scorer_keeps_the_object_registered_when_it_was_built(empty_registry):
    with pytest.raises(KeyError) as info:
        ev.build_guest_async_scorer("nope")
    assert info.value.args == ('no scorer registered with key "nope"',)
    g.register_scorer_factory("k", Returns([True, 1, "first"]))
    scorer = ev.build_guest_async_scorer("k")
    g.register_scorer_factory("k", Returns([True, 2, "second"]))
    assert (await scorer.score(0, 0)).note == "first"
    g.clear_factories()
    assert (await scorer.score(0, 0)).note == "first"


@pytest.mark.asyncio
async def test_concurrent_scorings_share_the_instance(empty_registry):
    s = AsyncReturns([True, 1, ""])
    g.register_scorer_factory("k", s)
    scorer = ev.build_guest_async_scorer("k")
    results = await asyncio.gather(*[scorer.score(i, i) for i in range(8)])
    assert all(r.passed for r in results) and len(s.calls) == 8


def test_values_are_converted_at_the_call(empty_registry):
    g.register_scorer_factory("k", Returns([True, 1, ""]))
    scorer = ev.build_guest_async_scorer("k")
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        scorer.score(1, {1})
    with pytest.raises(TypeError, match="argument 'key'"):
        ev.build_guest_async_scorer(1)


def test_handle_surface(empty_registry):
    g.register_scorer_factory('a"b', Returns([True, 1, ""]))
    scorer = ev.build_guest_async_scorer('a"b')
    assert scorer.key == 'a"b' and repr(scorer) == 'AsyncScorer(key="a\\"b")'
    with pytest.raises(TypeError, match="^No constructor defined for AsyncScorer$"):
        ev.AsyncScorer()
    assert ev.__all__ == ["PairwiseChoice", "Verdict", "ScorerOutcome", "AsyncScorer", "build_guest_async_scorer"]
    assert ev.AsyncScorer.score.__text_signature__ == "($self, expected, actual)"
    assert ev.AsyncScorer.score.__doc__ == ("Score one expected/actual pair. Returns a Python coroutine that\n"
                                            "resolves to a [`PyScorerOutcome`].")
    assert ev.build_guest_async_scorer.__text_signature__ == "(key)"
    assert ev.build_guest_async_scorer.__doc__.startswith("Build an [`PyAsyncScorer`] from a previously-registered")


def test_a_cycle_through_the_scorer_is_collected(empty_registry):
    class Holder:
        def score(self, expected, actual):
            return [True, 1, ""]
    h = Holder()
    g.register_scorer_factory("k", h)
    h.scorer = ev.build_guest_async_scorer("k")
    g.clear_factories()
    alive = weakref.ref(h)
    del h
    gc.collect()
    assert alive() is None
