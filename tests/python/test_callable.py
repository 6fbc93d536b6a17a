"""The `Callable` class and the callable over a Python target."""

import asyncio
import threading
import time

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import callable as c

AgentError = n.errors.AgentError
Callable = c.Callable


def run(start):
    """Awaits what `start()` returns, inside a fresh event loop (call() needs a running one)."""
    async def main():
        return await start()
    return asyncio.run(main())


def ctx_of(target_ctx):
    """What a target was handed as its context: the keys in order and the values."""
    return list(target_ctx.items())


# ---- labels and representation ----------------------------------------------------------------


def test_labels_of_the_builders():
    n.guest.register_callable_factory("k", lambda x, ctx: x)
    assert Callable.from_callable(len).label == "py_callable"
    assert Callable.from_callable(len, "x").label == "x"
    assert Callable.from_callable(len, label=None).label == "py_callable"
    assert Callable.from_factory("k").label == "guest:k"
    assert repr(Callable.identity()) == "Callable(label=identity)"
    assert c.passthrough().label == "identity"
    assert c.lambda_(len, "l").label == "l"


def test_from_factory_without_a_registration_raises_key_error():
    with pytest.raises(KeyError, match="no guest factory registered under"):
        Callable.from_factory("nobody-registered-this")


def test_from_factory_keeps_the_object_registered_when_it_was_built():
    n.guest.register_callable_factory("swap", lambda x, ctx: "first")
    first = Callable.from_factory("swap")
    n.guest.register_callable_factory("swap", lambda x, ctx: "second")
    assert first.call_sync() == "first"
    assert Callable.from_factory("swap").call_sync() == "second"


def test_callable_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for Callable"):
        Callable()


# ---- calling ---------------------------------------------------------------------------------------


def test_awaiting_identity_gives_back_the_input():
    ident = Callable.identity()
    assert run(lambda: ident.call()) is None
    assert run(lambda: ident.call({"a": [1, 2]})) == {"a": [1, 2]}


def test_plain_and_async_targets():
    async def double(x, ctx):
        await asyncio.sleep(0)
        return x * 2

    assert run(lambda: Callable.from_callable(lambda x, ctx: x["n"] + 1).call({"n": 1})) == 2
    assert run(lambda: Callable.from_callable(double).call(21)) == 42


def test_invoke_is_preferred_to_calling_the_object():
    class Both:
        def invoke(self, x, ctx):
            return "invoke"

        def __call__(self, x, ctx):
            return "call"

    assert Callable.from_callable(Both()).call_sync() == "invoke"



def test_an_invoke_attribute_given_to_a_plain_function_later_is_used_from_then_on():
    def fn(x, ctx):
        return "fn"

    target = Callable.from_callable(fn)
    fn.other = 1
    assert target.call_sync() == "fn"
    fn.invoke = lambda x, ctx: "invoke"
    assert target.call_sync() == "invoke"
    del fn.invoke
    assert target.call_sync() == "fn"

def test_a_class_without_invoke_is_called_itself_and_its_instance_is_the_result():
    class Made:
        def __init__(self, x, ctx):
            self.x = x

    with pytest.raises(AgentError) as e:
        Callable.from_callable(Made).call_sync(1)
    assert str(e.value) == "internal: py callable result: TypeError: Object of type Made is not JSON serializable"


def test_the_context_dictionary_lists_its_keys_in_a_fixed_order():
    seen = []
    target = Callable.from_callable(lambda x, ctx: seen.append(ctx_of(ctx)))
    target.call_sync(None, None)
    target.call_sync(None, {"agent_id": "a1", "tokens": 5, "trace": ["x"]})
    assert seen == [
        [("tokens_remaining", 1000000), ("time_ms_remaining", 3600000),
         ("money_micro_usd_remaining", 1000000000), ("iterations_remaining", 1000), ("trace", [])],
        [("agent_id", "a1"), ("tokens_remaining", 5), ("time_ms_remaining", 3600000),
         ("money_micro_usd_remaining", 1000000000), ("iterations_remaining", 1000), ("trace", ["x"])],
    ]


def test_with_config_entries_reach_the_target_trace_in_order():
    seen = []
    target = Callable.from_callable(lambda x, ctx: seen.append(ctx["trace"]))
    c.with_config_(target, run_name="r", tags=["t"]).call_sync(None, {"trace": ["x"]})
    assert seen == [["x", "run:r", "tag:t"]]


async def raising_coroutine(x, ctx):
    raise ValueError("late")


@pytest.mark.parametrize("target, text", [
    (lambda x, ctx: (_ for _ in ()).throw(ValueError("bad input")), "internal: py callable: ValueError: bad input"),
    (lambda x, ctx: object(), "internal: py callable result: TypeError: Object of type object is not JSON serializable"),
    (lambda x, ctx: float("nan"), "internal: py callable result: RuntimeError: "),
    (5, "internal: py callable: TypeError: 'int' object is not callable"),
    (lambda x: x, "internal: py callable: TypeError: <lambda>() takes 1 positional argument but 2 were given"),
])
def test_failures_of_a_target_carry_the_step_and_the_python_error(target, text):
    with pytest.raises(AgentError) as e:
        run(lambda: Callable.from_callable(target).call(1))
    assert str(e.value).startswith(text)
    assert type(e.value) is AgentError


def test_a_raising_coroutine_fails_with_the_await_prefix():
    with pytest.raises(AgentError) as e:
        run(lambda: Callable.from_callable(raising_coroutine).call())
    assert str(e.value) == "internal: py callable await: ValueError: late"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_an_async_target_under_call_sync_has_no_loop_to_run_on():
    with pytest.raises(AgentError) as e:
        Callable.from_callable(raising_coroutine).call_sync()
    assert str(e.value).startswith("internal: py callable inspect: RuntimeError")


def test_arguments_are_converted_before_anything_runs():
    ident = Callable.identity()
    with pytest.raises(TypeError, match="not JSON serializable"):
        ident.call(object())  # no running loop either: the conversion is checked first
    with pytest.raises(ValueError, match="^ctx must be a dict or None$"):
        ident.call(1, ctx=[])
    with pytest.raises(ValueError, match="^ctx must be a dict or None$"):
        ident.call_sync(1, [])
    with pytest.raises(TypeError, match="takes from 0 to 2 positional arguments but 3 were given"):
        ident.call_sync(1, None, 3)


def test_call_without_a_running_loop_raises_the_bridge_error():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Callable.identity().call(1)


# ---- call_sync and the interpreter lock ----------------------------------------------------------


def test_call_sync_lets_other_python_threads_run_while_it_waits():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    failing = Callable.from_callable(lambda x, ctx: 1 / 0)
    slow = c.with_retry_(failing, max_attempts=2, initial_backoff_ms=200)
    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.02)
    before = len(ticks)
    with pytest.raises(AgentError, match="ZeroDivisionError"):
        slow.call_sync()
    stop.set()
    t.join()
    assert len(ticks) - before > 20


def test_call_sync_on_a_thread_running_an_event_loop_refuses_at_once():
    calls = []

    async def main():
        target = Callable.from_callable(lambda x, ctx: calls.append(x))
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="running an asyncio event loop"):
            target.call_sync(1)
        return time.monotonic() - started

    assert run(main) < 1.0
    assert calls == []


def test_call_sync_inside_an_engine_thread_is_refused():
    inner = Callable.identity()
    outer = Callable.from_callable(lambda x, ctx: inner.call_sync(x))
    with pytest.raises(AgentError) as e:
        run(lambda: outer.call(1))
    assert str(e.value).startswith("internal: py callable: PanicException: Callable.call_sync() called from an engine")


# ---- where `invoke` is looked up ---------------------------------------------------------------

class Lookups:
    """Records each lookup of `invoke` a target's own code saw: whether it ran on the loop's thread."""

    def __init__(self):
        self.loop_thread = None
        self.on_loop = []

    def saw(self):
        self.on_loop.append(threading.get_ident() == self.loop_thread)


def dynamic_invoke(lookups):
    class Dyn:
        def __getattr__(self, name):
            if name == "invoke":
                lookups.saw()
                return lambda x, ctx: x + 1
            raise AttributeError(name)
    return Dyn()


def property_invoke(lookups):
    class Prop:
        @property
        def invoke(self):
            lookups.saw()
            return lambda x, ctx: x + 1
    return Prop()


def async_property_invoke(lookups):
    async def add_one(x, ctx):
        return x + 1

    class Prop:
        @property
        def invoke(self):
            lookups.saw()
            return add_one
    return Prop()


def getattribute_invoke(lookups):
    class Every:
        async def invoke(self, x, ctx):
            return x + 1

        def __getattribute__(self, name):
            if name == "invoke":
                lookups.saw()
            return object.__getattribute__(self, name)
    return Every()


@pytest.mark.parametrize("make", [dynamic_invoke, property_invoke, async_property_invoke, getattribute_invoke],
                         ids=lambda f: f.__name__)
def test_invoke_found_by_running_the_targets_code_is_looked_up_once_per_call_off_the_loop(make):
    lookups = Lookups()
    target = Callable.from_callable(make(lookups))

    async def main():
        lookups.loop_thread = threading.get_ident()
        return [await target.call(i) for i in range(3)]

    assert run(main) == [1, 2, 3]
    assert lookups.on_loop == [False] * 3


class AsyncInvoke:
    async def invoke(self, x, ctx):
        STARTED.append(x)
        return x + 1


class InheritsAsyncInvoke(AsyncInvoke):
    pass


class AsyncMethods:
    async def add_one(self, x, ctx):
        STARTED.append(x)
        return x + 1


async def async_function(x, ctx):
    STARTED.append(x)
    return x + 1


STARTED = []


@pytest.mark.parametrize("target", [async_function, AsyncInvoke(), InheritsAsyncInvoke(), AsyncMethods().add_one],
                         ids=["async function", "async invoke", "inherited async invoke", "bound async method"])
def test_a_target_that_only_makes_a_coroutine_starts_it_on_the_loop_at_the_call(target):
    # Made into a task of the loop inside call(): its first step is the loop's next.
    t = Callable.from_callable(target)

    async def main():
        STARTED.clear()
        fut = t.call(1)
        await asyncio.sleep(0)
        started = list(STARTED)
        return started, await fut

    assert run(main) == ([1], 2)
