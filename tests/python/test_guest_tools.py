"""Guest tools: the tool adapter over a registered Python object, guest tool sets and invoke_tool."""

import asyncio
import time

import pytest

import nuvro_agents._native as n

g = n.guest
invoke_tool = n.agent_sdk.invoke_tool
AgentError = n.errors.AgentError


pytestmark = pytest.mark.usefixtures("empty_registry")


def descriptor(name="t"):
    return n.tool.ToolDescriptor(f"id-{name}", name, "a tool")


def register(target, key="t"):
    g.register_tool_factory(key, target, descriptor(key))


def call(*args):
    """invoke_tool(*args) awaited on a fresh loop."""
    async def go():
        return await invoke_tool(*args)
    return asyncio.run(go())


def run(coro):
    return asyncio.run(coro)


class Echo:
    """An instance with `invoke` and no `__call__`: used as it is."""

    def invoke(self, args, ctx):
        return {"args": args, "ctx": ctx, "order": list(ctx)}


DEFAULT_CTX = {"tool_call_id": "agent-sdk", "trace": [], "tokens_remaining": 1000000,
               "time_ms_remaining": 3600000, "iterations_remaining": 1000}

CTX_CASES = {
    "absent": ((), DEFAULT_CTX),
    "None": ((None,), DEFAULT_CTX),
    "every field": (({"agent_id": "a1", "tokens": 5, "time_ms": 7, "money_usd": 2.0, "iterations": 2,
                      "trace": ["x", "y"]},),
                    {"tool_call_id": "agent-sdk", "agent_id": "a1", "trace": ["x", "y"], "tokens_remaining": 5,
                     "time_ms_remaining": 7, "iterations_remaining": 2}),
}


@pytest.mark.parametrize("name", list(CTX_CASES))
def test_the_tool_receives_its_arguments_and_the_context_of_the_ctx_argument(name):
    register(Echo())
    ctx_args, expected = CTX_CASES[name]
    got = call("t", {"q": [1, 2]}, *ctx_args)
    assert got["args"] == {"q": [1, 2]}
    assert got["ctx"] == expected
    assert got["order"] == list(expected)  # tool_call_id, [agent_id], trace, then the three counts


def test_a_ctx_that_is_not_a_dict_fails_before_anything_starts():
    calls = []
    register(lambda: calls.append("made") or Echo())
    with pytest.raises(ValueError, match="^ctx must be a dict or None$"):
        invoke_tool("t", {}, ["not", "a", "dict"])
    assert calls == []


def test_which_object_answers_invoke():
    made = []

    class WithCall:  # callable, has __call__ and invoke: the target itself
        def __call__(self):
            made.append("WithCall called")
            return Echo()

        def invoke(self, args, ctx):
            return "instance with __call__"

    class DefinesInvoke:  # a class defining invoke: the class itself, never instantiated
        def __init__(self):
            made.append("DefinesInvoke instantiated")

        @staticmethod
        def invoke(args, ctx):
            return "class itself"

    def factory():  # no invoke attribute: called with no arguments
        made.append("factory")

        class Made:
            def invoke(self, args, ctx):
                return "made by factory"
        return Made()

    cases = [(Echo(), None), (WithCall(), "instance with __call__"), (DefinesInvoke, "class itself"),
             (factory, "made by factory")]
    for i, (target, expected) in enumerate(cases):
        register(target, f"t{i}")
    got = [call(f"t{i}", {}) for i in range(len(cases))]
    assert got[0]["args"] == {}
    assert got[1:] == [expected for _, expected in cases[1:]]
    assert made == ["factory"]


TOOL_FAILURES = {
    # name: (target, expected display text after "tool invocation failed: ")
    "factory needing arguments": (lambda x: x,
                                  "guest tool: TypeError: <lambda>() missing 1 required positional argument: 'x'"),
    "invoke raising": (type("Raises", (), {"invoke": lambda self, a, c: 1 / 0})(),
                       "guest tool: ZeroDivisionError: division by zero"),
    "not callable, no invoke": (42, "guest tool: AttributeError: 'int' object has no attribute 'invoke'"),
    "a result JSON cannot hold": (type("Sets", (), {"invoke": lambda self, a, c: {1, 2}})(),
                                  "guest tool result: TypeError: Object of type set is not JSON serializable"),
}


@pytest.mark.parametrize("name", list(TOOL_FAILURES))
def test_tool_failures_carry_their_stage_and_the_python_error(name):
    target, text = TOOL_FAILURES[name]
    register(target)
    with pytest.raises(AgentError) as e:
        call("t", {})
    assert str(e.value) == "tool invocation failed: " + text
    assert type(e.value) is AgentError


def test_an_async_invoke_is_awaited_on_the_callers_loop():
    class Async:
        async def invoke(self, args, ctx):
            await asyncio.sleep(0.001)
            return {"z": 1, "a": asyncio.get_running_loop() is LOOP}

    class Raising:
        async def invoke(self, args, ctx):
            raise ValueError("boom")

    class GivesFuture:
        def invoke(self, args, ctx):
            f = LOOP.create_future()
            f.set_result(1)
            return f

    register(Async(), "async")
    register(Raising(), "raising")
    register(GivesFuture(), "future")

    async def main():
        global LOOP
        LOOP = asyncio.get_running_loop()
        out = {"async": await invoke_tool("async", {})}
        for key in ("raising", "future"):
            try:
                await invoke_tool(key, {})
            except AgentError as e:
                out[key] = str(e)
        return out

    out = run(main())
    assert out["async"] == {"a": True, "z": 1}
    assert list(out["async"]) == ["a", "z"]  # a JSON object: keys in byte order
    assert out["raising"] == "tool invocation failed: guest tool await: ValueError: boom"
    assert out["future"] == ("tool invocation failed: guest tool result: TypeError: "
                             "Object of type Future is not JSON serializable")


def test_many_concurrent_invocations_each_get_their_own_result():
    class Slow:
        async def invoke(self, args, ctx):
            await asyncio.sleep(0.001 * (args["i"] % 7))
            return args["i"] * 2
    register(Slow())

    async def main():
        return await asyncio.gather(*(invoke_tool("t", {"i": i}) for i in range(200)))
    assert run(main()) == [i * 2 for i in range(200)]


def test_cancelling_the_awaitable_leaves_the_guest_coroutine_to_finish():
    finished = []

    class Slow:
        async def invoke(self, args, ctx):
            await asyncio.sleep(0.05)
            finished.append(True)
            return 1
    register(Slow())

    async def main():
        fut = invoke_tool("t", {})
        await asyncio.sleep(0.01)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.1)
    run(main())
    assert finished == [True]


def test_invoke_tool_refuses_at_once():
    called = []
    g.register_tool_factory("plain", lambda: called.append(1))
    with pytest.raises(KeyError) as e:
        invoke_tool("plain", {})
    assert e.value.args == ('no nuvro tool registered with key "plain"',)
    with pytest.raises(TypeError, match="argument 'key': 'int' object cannot be converted to 'PyString'"):
        invoke_tool(1, {})
    register(lambda: called.append(1))
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        invoke_tool("t", object())
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        invoke_tool("t", {})
    assert called == []


def test_a_tool_set_holds_the_described_tools_in_key_order():
    for k in ("a", "b"):
        register(Echo(), k)
    g.register_tool_factory("plain", Echo())
    assert repr(g.build_guest_toolset("s", "1.2.3-beta.1+build.7", ["b", "a", "b"])) == \
        'ToolSet(id="s", version="1.2.3-beta.1+build.7", tools=3)'
    assert len(g.build_guest_toolset("s", "1.0.0")) == 2  # every described tool, and only those
    assert len(g.build_guest_toolset("s", "1.0.0", [])) == 0
    g.clear_factories()
    assert len(g.build_guest_toolset(id="s", version="1.0.0", keys=None)) == 0


def test_building_a_tool_set_checks_the_version_before_the_keys():
    with pytest.raises(ValueError):
        g.build_guest_toolset("s", "1.2", ["missing"])
    with pytest.raises(KeyError) as e:
        g.build_guest_toolset("s", "1.2.0", ["missing"])
    assert e.value.args == ('no guest tool registered with key "missing"',)
    with pytest.raises(TypeError, match="argument 'keys': Can't extract `str` to `Vec`"):
        g.build_guest_toolset("s", "1.2.0", "ab")


def test_a_registration_without_descriptor_leaves_the_described_entry_in_place():
    register(type("Old", (), {"invoke": lambda self, a, c: "old"})())
    g.register_tool_factory("t", type("New", (), {"invoke": lambda self, a, c: "new"})())
    assert call("t", {}) == "old"


def test_a_factory_is_called_once_per_adapter_and_its_instance_kept(empty_registry):
    made = []

    def factory():
        made.append(1)

        class Counter:
            seen = 0

            def invoke(self, args, ctx):
                self.seen += 1
                return self.seen
        return Counter()
    flaky_calls = []

    def flaky():
        flaky_calls.append(1)
        if len(flaky_calls) == 1:
            raise RuntimeError("not yet")
        return type("Ok", (), {"invoke": lambda self, a, c: "ok"})()
    slow_made = []

    def slow_factory():
        slow_made.append(1)
        time.sleep(0.05)  # lets go of the interpreter lock while the other invocations arrive
        return type("Slow", (), {"invoke": lambda self, a, c: len(slow_made)})()
    d = n.tool.ToolDescriptor("id", "t", "")
    g.register_tool_factory("counter", factory, d)
    g.register_tool_factory("flaky", flaky, d)
    g.register_tool_factory("slow", slow_factory, d)

    async def main():
        one_adapter = await g._test_invoke_tool_n("counter", {}, 3)
        other_adapter = await g._test_invoke_tool_n("counter", {}, 2)
        with pytest.raises(n.errors.AgentError) as first:
            await g._test_invoke_tool_n("flaky", {}, 2)
        second = await g._test_invoke_tool_n("flaky", {}, 2)
        parallel = await g._test_invoke_tool_n("slow", {}, 8, True)
        return one_adapter, other_adapter, str(first.value), second, parallel
    assert asyncio.run(main()) == ([1, 2, 3], [1, 2], "tool invocation failed: guest tool: RuntimeError: not yet",
                                   ["ok", "ok"], [1] * 8)
    assert (len(made), len(flaky_calls)) == (2, 2)
