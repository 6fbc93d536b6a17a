"""The `observability` submodule: events and the bus (emits, callbacks, streams), run-tree builders,
the stock tracers and Python tracers."""

import asyncio
import gc
import itertools
import json
import textwrap
import threading

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest, harness as h
from nuvro_agents._native import observability as o

AgentError = n.errors.AgentError
_keys = itertools.count()

# The harness built from strategy handles (the adapters' Harness replaces it as the attribute).
LoopHarness = next(t for t in object.__subclasses__()
                   if t.__module__ == "nuvro_agents._native.harness" and t.__name__ == "Harness"
                   and hasattr(t, "as_callable"))


def run(start):
    """Runs a coroutine, or awaits what `start()` returns (native awaitables need a running loop)."""
    if asyncio.iscoroutine(start):
        return asyncio.run(start)

    async def main():
        return await start()
    return asyncio.run(main())


def collect(bus):
    seen = []
    bus.subscribe(seen.append)
    return seen


def test_the_submodule_adds_its_classes_then_its_functions():
    assert o.__all__ == ["Event", "EventBus", "EventStream", "RunTreeBuilder", "Tracer", "jsonl_tracer",
                         "lang_smith_tracer", "stdout_tracer", "tracer_from_factory"]
    assert o.Event.__module__ == "nuvro_agents._native.observability"
    for cls in (o.Event, o.EventStream, o.Tracer):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


# ---- emits and events ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, members", [
    ((), {"run_id": "run-anonymous"}),
    (("r1",), {"run_id": "r1"}),
    (("r1", "p1"), {"run_id": "r1", "parent_run_id": "p1"}),
    ((None, "p1"), {"run_id": "run-anonymous", "parent_run_id": "p1"}),
])
def test_emit_run_files_a_backpressure_event_in_the_run(args, members):
    bus = o.EventBus()
    seen = collect(bus)
    bus.emit_run("backpressure", *args)
    (e,) = seen
    d = e.to_dict()
    assert d == {"timestamp_ms": e.timestamp_ms, "correlation_id": None, **members,
                 "event": {"kind": "backpressure", "actor_path": "/python", "queued": 0, "dropped": 0}}
    assert (e.kind, e.run_id, e.parent_run_id, e.tags) == ("backpressure", members["run_id"],
                                                           members.get("parent_run_id"), [])


@pytest.mark.parametrize("call, error, text", [
    (lambda b: b.emit_run("agent_turn"), RuntimeError, "^emit_run: use the typed helper for agent_turn$"),
    (lambda b: b.emit_run("Backpressure"), RuntimeError, "typed helper for Backpressure$"),
    (lambda b: b.emit_run("agent_turn", 5), TypeError, "argument 'run_id'"),
    (lambda b: b.emit_agent_turn("a", 1, 2, 3, None), TypeError, "argument 'reasoning_tokens'"),
    (lambda b: b.emit_agent_turn("a", 1, 2, None), TypeError, "argument 'elapsed_ms'"),
    (lambda b: b.emit_agent_turn("a", -1, 2, 3), OverflowError, "out of range"),
    (lambda b: b.emit_tool_invoked("t", 1, 2, 1), TypeError, "argument 'ok'"),
    (lambda b: b.emit_workflow_step("w", "s", 3, 1, True), TypeError, "argument 'step_kind'"),
])
def test_a_refused_emit_raises_and_emits_nothing(call, error, text):
    bus = o.EventBus()
    seen = collect(bus)
    with pytest.raises(error, match=text):
        call(bus)
    assert seen == []


def test_typed_emits_build_their_payloads_with_sorted_dicts():
    bus = o.EventBus()
    seen = collect(bus)
    bus.emit_tool_invoked("search", 2**64 - 1, 12, True)
    bus.emit_agent_turn("a1", 10, 5, 42)
    bus.emit_workflow_step("w", "s1", "task", 7, False)
    tool, turn, step = (e.to_dict() for e in seen)
    assert tool["event"] == {"args_hash": 2**64 - 1, "elapsed_ms": 12, "kind": "tool_invoked", "ok": True,
                             "tool_id": "search"}
    assert list(turn) == ["correlation_id", "event", "timestamp_ms"]
    assert list(turn["event"]) == ["agent_id", "cached_tokens", "elapsed_ms", "finish_reason", "input_tokens",
                                   "kind", "output_tokens", "reasoning_tokens"]
    assert turn["event"]["finish_reason"] is None and turn["event"]["reasoning_tokens"] == 0
    assert step["event"]["ok"] is False and step["event"]["step_kind"] == "task"
    bus.emit_run("backpressure", "r", "p")
    assert list(seen[-1].to_dict()) == ["correlation_id", "event", "parent_run_id", "run_id", "timestamp_ms"]


@pytest.mark.parametrize("run_id, shown", [
    (None, "None"),
    ("r1", 'Some("r1")'),
    ('a"b\\c', 'Some("a\\"b\\\\c")'),
    ("t\tn\nr\r\0", 'Some("t\\tn\\nr\\r\\0")'),
    ("\x01", 'Some("\\u{1}")'),
])
def test_the_representation_quotes_the_run_id(run_id, shown):
    bus = o.EventBus()
    seen = collect(bus)
    if run_id is None:
        bus.emit_tool_invoked("t", 0, 0, True)
        kind = "tool_invoked"
    else:
        bus.emit_run("backpressure", run_id)
        kind = "backpressure"
    (e,) = seen
    assert repr(e) == f"Event(kind={kind}, ts={e.timestamp_ms}, run={shown})"


# ---- callbacks ----------------------------------------------------------------------------------

def test_a_raising_callback_is_ignored_and_later_ones_still_run():
    bus = o.EventBus()
    first = collect(bus)
    bus.subscribe(lambda e: 1 / 0)
    bus.subscribe(42)  # not callable: its failure is discarded too
    later = collect(bus)
    bus.emit_tool_invoked("t", 0, 0, True)
    bus.emit_tool_invoked("u", 0, 0, True)
    assert [e.to_dict()["event"]["tool_id"] for e in later] == ["t", "u"]
    assert len(first) == 2


def test_a_callback_acting_on_its_own_bus_is_served_after_the_current_event():
    bus = o.EventBus()
    order = []

    def cb(e):
        order.append(e.kind)
        if e.kind == "tool_invoked":
            bus.emit_run("backpressure", "inner")
            order.append("emitted")
            bus.subscribe(lambda e2: order.append("late:" + e2.kind))

    bus.subscribe(cb)
    bus.emit_tool_invoked("t", 0, 0, True)
    assert order == ["tool_invoked", "emitted", "backpressure", "late:backpressure"]


class Counting:
    def __init__(self, done_at):
        self.done_at = done_at

    def step(self, state):
        return {"done": "ok"} if state["iteration"] == self.done_at else state["iteration"]


def loop_harness(bus, iterations):
    key = f"obs-loop{next(_keys)}"
    guest.register_strategy_factory("loop", key, Counting(iterations))
    spec = h.HarnessSpec("obs", "1.0.0", 8000)
    return LoopHarness(spec, h.loop_strategy_from_factory(key), h.iteration_cap(iterations + 5), bus)


def test_harness_events_reach_subscribers_while_python_threads_emit():
    bus = o.EventBus()
    seen = collect(bus)
    stop = threading.Event()

    def python_emitter():
        while not stop.is_set():
            bus.emit_tool_invoked("py", 0, 0, True)

    threads = [threading.Thread(target=python_emitter) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        result = run(lambda: loop_harness(bus, 50).run())
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert result is not None
    kinds = {e.kind for e in seen}
    assert kinds == {"tool_invoked", "harness_iteration"}
    iterations = [e.to_dict()["event"]["iteration"] for e in seen if e.kind == "harness_iteration"]
    assert iterations == sorted(iterations) and len(iterations) >= 50


def test_a_harness_bus_must_be_an_event_bus():
    with pytest.raises(TypeError, match="argument 'bus'"):
        loop_harness(o.RunTreeBuilder(), 1)


# ---- streams ------------------------------------------------------------------------------------

def test_streams_yield_only_later_events_each_to_every_stream():
    async def main():
        bus = o.EventBus()
        bus.emit_tool_invoked("before", 0, 0, True)
        s1, s2 = bus.stream(), bus.stream()
        assert s1.__aiter__() is s1
        bus.emit_tool_invoked("a", 0, 0, True)
        bus.emit_tool_invoked("b", 0, 0, True)
        got = []
        for s in (s1, s2):
            got.append([(await s.__anext__()).to_dict()["event"]["tool_id"] for _ in range(2)])
        return got
    assert run(main()) == [["a", "b"], ["a", "b"]]


def test_pending_nexts_are_served_one_at_a_time_with_one_event_each():
    async def main():
        bus = o.EventBus()
        s = bus.stream()
        waits = [asyncio.ensure_future(s.__anext__()) for _ in range(3)]
        await asyncio.sleep(0)
        for i in range(3):
            bus.emit_tool_invoked(str(i), 0, 0, True)
        events = await asyncio.wait_for(asyncio.gather(*waits), 10)
        return sorted(e.to_dict()["event"]["tool_id"] for e in events)
    assert run(main()) == ["0", "1", "2"]


def test_a_stream_ends_once_its_bus_is_gone_and_the_queue_is_drained():
    async def main():
        bus = o.EventBus()
        s = bus.stream()
        bus.emit_tool_invoked("last", 0, 0, True)
        del bus
        gc.collect()
        return [e.to_dict()["event"]["tool_id"] async for e in s]
    assert run(main()) == ["last"]


# ---- run-tree builders and stock tracers ---------------------------------------------------------

def fed_builder():
    bus = o.EventBus()
    b = o.RunTreeBuilder()
    b.attach(bus)
    bus.emit_run("backpressure", "c", "p")
    bus.emit_tool_invoked("not-in-a-run", 0, 0, True)
    return bus, b


def test_builder_flushes_a_placeholder_parent_first_and_repeats_itself():
    bus, b = fed_builder()
    assert repr(b) == "RunTreeBuilder()"

    async def main():
        return await b.flush_jsonl(), await b.flush_jsonl(), await b.flush_langsmith("x")
    first, second, records = run(main())
    assert first == second
    p, c = (json.loads(line) for line in first)
    assert list(p) == ["run_id", "parent_run_id", "kind", "name", "started_at_ms", "ended_at_ms", "tags", "events",
                       "children", "error"]
    assert (p["run_id"], p["name"], p["kind"], p["events"], p["children"]) == ("p", "(parent)", "other", [], ["c"])
    assert (c["parent_run_id"], c["ended_at_ms"], c["events"][0]["run_id"]) == ("p", None, "c")
    assert '"actor_path":"/python"' in first[1]
    shaped = sorted((json.loads(r) for r in records), key=lambda r: r["id"])
    assert [list(r) for r in shaped] == [["end_time_ms", "error", "id", "name", "parent_run_id", "project",
                                          "run_type", "start_time_ms", "tags"]] * 2
    assert [(r["id"], r["run_type"], r["project"]) for r in shaped] == [("c", "chain", "x"), ("p", "chain", "x")]


def test_flush_stdout_writes_the_tree_to_file_descriptor_one(capfd):
    bus, b = fed_builder()
    run(lambda: b.flush_stdout())
    assert capfd.readouterr().out == "- (parent) [Other] 0 ms\n  - backpressure:/python [Other] 0 ms\n"
    run(lambda: o.RunTreeBuilder().flush_stdout())
    assert capfd.readouterr().out == ""


def test_jsonl_tracer_appends_the_runs_of_its_bus_at_every_flush(tmp_path):
    path = tmp_path / "runs.jsonl"
    t = o.jsonl_tracer(str(path))
    assert repr(t) == "Tracer(handle)"
    bus = o.EventBus()
    bus.attach_tracer(t)
    bus.emit_run("backpressure", "r1")
    run(lambda: t.flush())
    run(lambda: t.flush())
    lines = path.read_text().splitlines()
    assert len(lines) == 2 and lines[0] == lines[1] and json.loads(lines[0])["run_id"] == "r1"


def test_jsonl_tracer_open_failure_is_raised_at_flush(tmp_path):
    t = o.jsonl_tracer(str(tmp_path / "missing" / "runs.jsonl"))
    run(lambda: t.flush())  # no runs: nothing to open
    bus = o.EventBus()
    bus.attach_tracer(t)
    bus.emit_run("backpressure")
    with pytest.raises(AgentError, match="^internal: file sink open: No such file or directory$"):
        run(lambda: t.flush())


def test_stock_tracers_do_nothing_per_event(capfd):
    for t in (o.stdout_tracer(), o.lang_smith_tracer("secret-key", "x")):
        bus = o.EventBus()
        seen = collect(bus)
        bus.emit_run("backpressure")
        assert run(lambda: t.on_event(seen[0])) is None
        run(lambda: t.flush())
    assert capfd.readouterr().out == ""
    bus = o.EventBus()
    t = o.stdout_tracer()
    bus.attach_tracer(t)
    bus.emit_run("backpressure", "seen")
    run(lambda: t.flush())
    assert capfd.readouterr().out == "- backpressure:/python [Other] 0 ms\n"


@pytest.mark.parametrize("call", [
    lambda: o.lang_smith_tracer(b"k", "x"),
    lambda: o.lang_smith_tracer("k"),
    lambda: o.jsonl_tracer(None),
    lambda: o.EventBus().attach_tracer(o.RunTreeBuilder()),
    lambda: o.RunTreeBuilder().attach(object()),
])
def test_tracer_arguments_are_type_checked(call):
    with pytest.raises(TypeError):
        call()


# ---- Python tracers ----------------------------------------------------------------------------

def tracer_of(target):
    key = f"tracer{next(_keys)}"
    guest.register_tracer_factory(key, target)
    return o.tracer_from_factory(key)


class Recorder:
    instances = 0

    def __init__(self):
        Recorder.instances += 1
        self.events = []
        self.flushed = []

    def on_event(self, e):
        self.events.append(e.run_id)
        return "ignored"

    def flush(self):
        self.flushed.append(list(self.events))


def emitted(run_id="r"):
    bus = o.EventBus()
    seen = collect(bus)
    bus.emit_run("backpressure", run_id)
    return seen[0]


def test_an_instance_receives_both_calls_itself():
    rec = Recorder()
    t = tracer_of(rec)
    assert run(lambda: t.on_event(emitted("a"))) is None
    run(lambda: t.flush())
    assert rec.flushed == [["a"]]


def test_a_factory_is_called_once_per_tracer_so_flush_sees_what_on_event_got():
    Recorder.instances = 0
    made = []

    def factory():
        made.append(Recorder())
        return made[-1]

    t = tracer_of(factory)
    run(lambda: t.on_event(emitted("a")))
    run(lambda: t.on_event(emitted("b")))
    run(lambda: t.flush())
    assert Recorder.instances == 1 and made[0].flushed == [["a", "b"]]


def test_a_class_with_the_methods_is_used_unbound():
    calls = []

    class Unbound:
        def on_event(e):
            calls.append(e.kind)

        def flush():
            calls.append("flush")

    t = tracer_of(Unbound)
    run(lambda: t.on_event(emitted()))
    run(lambda: t.flush())
    assert calls == ["backpressure", "flush"]


def test_missing_methods_skip_on_event_and_fail_flush():
    class Neither:
        pass

    for target in (Neither(), Neither):
        t = tracer_of(target)
        assert run(lambda: t.on_event(emitted())) is None
        with pytest.raises(AgentError, match="^internal: py tracer flush: AttributeError: .*flush"):
            run(lambda: t.flush())


def test_raising_methods_fail_with_the_python_error():
    class Raising:
        def on_event(self, e):
            raise ValueError("boom")

        async def flush(self):
            raise KeyError("late")

    t = tracer_of(Raising())
    with pytest.raises(AgentError, match="^internal: py tracer on_event: ValueError: boom$"):
        run(lambda: t.on_event(emitted()))
    with pytest.raises(AgentError, match="^internal: await: KeyError: 'late'$"):
        run(lambda: t.flush())


def test_coroutine_methods_are_awaited_before_the_call_completes():
    log = []

    class Async:
        async def on_event(self, e):
            await asyncio.sleep(0)
            log.append(e.run_id)

        async def flush(self):
            await asyncio.sleep(0)
            log.append("flushed")

    t = tracer_of(Async())
    run(lambda: t.on_event(emitted("x")))
    run(lambda: t.flush())
    assert log == ["x", "flushed"]


def test_an_unregistered_key_raises_the_registry_key_error(empty_registry):
    guest.register_strategy_factory("loop", "k", Recorder())
    with pytest.raises(KeyError, match="tracer"):
        o.tracer_from_factory("k")
    with pytest.raises(TypeError, match="argument 'key'"):
        o.tracer_from_factory(1)


def test_a_sync_tracer_on_the_bus_sees_python_emits_before_they_return():
    rec = Recorder()
    bus = o.EventBus()
    bus.attach_tracer(tracer_of(rec))
    bus.emit_run("backpressure", "r1")
    bus.emit_tool_invoked("t", 0, 0, True)
    assert rec.events == ["r1", None]


def test_a_sync_tracer_acting_on_its_own_bus_is_served_after_the_current_event(run_fresh):
    # In a fresh interpreter with a time limit: a deadlocked emit must fail the test, not hang it.
    r = run_fresh(textwrap.dedent("""
        import json
        from nuvro_agents._native import guest
        from nuvro_agents._native import observability as o

        bus = o.EventBus()
        order = []

        class Tracer:
            def on_event(self, e):
                order.append("tracer:" + e.run_id)
                if e.run_id == "r0":
                    bus.emit_run("backpressure", "inner")
                    order.append("emitted")
                    bus.subscribe(lambda e2: order.append("late:" + e2.run_id))

        guest.register_tracer_factory("own-bus", Tracer())
        bus.attach_tracer(o.tracer_from_factory("own-bus"))
        bus.subscribe(lambda e: order.append("sub:" + e.run_id))
        bus.emit_run("backpressure", "r0")
        order.append("returned")
        print(json.dumps(order))
    """), timeout=60)
    assert json.loads(r.stdout) == ["tracer:r0", "emitted", "sub:r0", "tracer:inner", "sub:inner", "late:inner",
                                    "returned"]


def test_a_coroutine_tracer_on_the_bus_runs_on_the_emitting_loop():
    class AsyncRecorder:
        def __init__(self):
            self.done = asyncio.Event()
            self.loops = []

        async def on_event(self, e):
            self.loops.append(asyncio.get_running_loop())
            self.done.set()

    async def main():
        rec = AsyncRecorder()
        bus = o.EventBus()
        bus.attach_tracer(tracer_of(rec))
        bus.emit_run("backpressure", "r1")  # returns at once: the loop is free to run the tracer
        await asyncio.wait_for(rec.done.wait(), 10)
        return rec.loops == [asyncio.get_running_loop()]
    assert run(main())


def test_a_coroutine_tracer_reached_from_a_harness_runs_on_the_callers_loop():
    class AsyncRecorder:
        def __init__(self):
            self.loops = []
            self.done = None

        async def on_event(self, e):
            self.loops.append(asyncio.get_running_loop())
            self.done.set()

    async def main():
        rec = AsyncRecorder()
        rec.done = asyncio.Event()
        bus = o.EventBus()
        bus.attach_tracer(tracer_of(rec))
        await loop_harness(bus, 2).run()
        await asyncio.wait_for(rec.done.wait(), 10)
        return set(rec.loops) == {asyncio.get_running_loop()}
    assert run(main())
