"""The `agent_sdk` submodule: harnesses over the mock and over a registered Python backend,
sessions, event streams, and the guest adapter's failures."""
import asyncio

import pytest

from nuvro_agents._native import agent_sdk, errors, guest, sandbox

AgentError = errors.AgentError
Harness = agent_sdk.AgentSdkHarness

RESULT = {"type": "result", "subtype": "success", "result": "ok", "session_id": "py-1", "num_turns": 1,
          "usage": {"input_tokens": 2, "output_tokens": 3}, "cost_usd": 0.01, "is_error": False}


class Backend:
    """A small backend: scripted messages per prompt, optional failures by name."""

    def __init__(self, items=None, fail=(), endless=False):
        self.items = items if items is not None else [{"type": "system", "subtype": "init", "session_id": "py-1"},
                                                      {"type": "assistant", "blocks": [{"kind": "text", "text": "hey"}]},
                                                      RESULT]
        self.fail = set(fail)
        self.endless = endless
        self.calls = []
        self.streams_open = 0

    async def _gen(self):
        self.streams_open += 1
        try:
            if self.endless:
                while True:
                    await asyncio.sleep(3600)
            for item in self.items:
                if item == "raise":
                    raise RuntimeError("iterator broke")
                yield item
        finally:
            self.streams_open -= 1

    def run(self, options, prompt):
        self.calls.append(("run", options, prompt))
        if "run" in self.fail:
            raise ValueError("x")
        return self._gen()

    async def open_session(self, options):
        self.calls.append(("open_session", options))
        if "open_session" in self.fail:
            raise ValueError("no session")
        return "tok-%d" % len(self.calls)

    async def session_send(self, token, prompt):
        self.calls.append(("send", token, prompt))
        if "send" in self.fail:
            raise ValueError("send refused")

    def session_stream(self, token):
        return self._gen()

    async def session_interrupt(self, token):
        self.calls.append(("interrupt", token))

    async def session_set_mode(self, token, mode):
        self.calls.append(("mode", token, mode))

    async def session_set_model(self, token, model):
        self.calls.append(("model", token, model))

    async def session_close(self, token):
        self.calls.append(("close", token))
        if "close" in self.fail:
            raise ValueError("close broke")


@pytest.fixture
def backend(empty_registry):
    b = Backend()
    guest.register_agent_sdk_factory("b", b)
    return b


async def drain(stream, n):
    return [await asyncio.wait_for(stream.recv(), 5) for _ in range(n)]


def test_surface_and_mock():
    assert agent_sdk.__all__ == ["AgentSdkHarness", "AgentSdkSession", "AgentSdkEventStream", "invoke_tool"]
    for cls in (agent_sdk.AgentSdkHarness, agent_sdk.AgentSdkSession, agent_sdk.AgentSdkEventStream):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    h = Harness.mock()
    assert (h.backend_name, repr(h), h.sessions(), h.live_count()) == ("mock", "AgentSdkHarness(backend=mock)", [], 0)
    assert Harness.run.__text_signature__ == "($self, request)"
    assert Harness.session.__doc__ == "Async: open a stateful interactive session."


def test_mock_run_and_independent_harnesses(arun):
    a, b = Harness.mock(), Harness.mock()

    async def go():
        ea, eb = a.events(), b.events()
        r1 = await a.run("hi")
        r2 = await a.run({"prompt": "hi", "not_an_option": 1})
        assert r1 == r2 and r1["result"] == "[mock] hi"
        kinds = [e["kind"] for e in await drain(ea, 5)]
        assert kinds == ["run_started", "system_init", "assistant_text_delta", "usage", "run_finished"]
        b_next = asyncio.ensure_future(eb.recv())
        await asyncio.sleep(0.05)
        assert not b_next.done()
        b_next.cancel()

    arun(go)


@pytest.mark.parametrize("request_, match", [
    ({}, "invalid request: missing field `prompt`"),
    (5, "invalid request: "),
    ({"prompt": 5}, "invalid request: "),
])
def test_bad_run_requests_raise_at_the_call(request_, match):
    # No loop runs here: the reading error comes first.
    with pytest.raises(ValueError, match=match):
        Harness.mock().run(request_)


def test_session_requests():
    h = Harness.mock()
    with pytest.raises(AgentError):
        h.session({"initial_prompt": 5})
    with pytest.raises(RuntimeError):
        h.session(None)  # readable, but no loop


def test_from_python_backend_reads_spec_before_the_key(empty_registry):
    with pytest.raises(AgentError, match="unknown variant"):
        Harness.from_python_backend("nope", {"default_permission_mode": "sometimes"})
    with pytest.raises(KeyError) as e:
        Harness.from_python_backend("nope")
    assert e.value.args == ('no guest factory registered under ("agent_sdk", "nope")',)
    guest.register_agent_sdk_factory("k", Backend())
    with pytest.raises(AgentError, match="event_channel_capacity must be between 1 and 9223372036854775808"):
        Harness.from_python_backend("k", {"event_channel_capacity": 0})
    with pytest.raises(AgentError):
        Harness.from_python_backend("k", {"id": None})
    h = Harness.from_python_backend("k", [])
    assert (h.backend_name, repr(h)) == ("python", "AgentSdkHarness(backend=python)")
    with pytest.raises(TypeError):
        Harness.from_python_backend("k", None, object())


def test_python_run_passes_options_and_meters(backend, arun):
    h = Harness.from_python_backend("b", {"default_model": "m1"})

    async def go():
        r = await h.run({"prompt": "p", "env": {"TOKEN": "secret"}})
        assert r["result"] == "ok" and r["cost_usd"] == 0.01
        _, options, prompt = backend.calls[0]
        assert prompt == "p" and options["model"] == "m1" and options["env"] == {"TOKEN": "secret"}
        assert "max_cost_usd" not in options
        with pytest.raises(AgentError, match="budget exhausted: money"):
            await h.run({"prompt": "p", "max_cost_usd": 0.015})

    arun(go)


@pytest.mark.parametrize("items, want", [
    (["raise"], "agent-sdk error: stream: RuntimeError: iterator broke"),
    ([{"type": "system"}], "stream closed before result"),
])
def test_python_run_failures(empty_registry, arun, items, want):
    guest.register_agent_sdk_factory("b", Backend(items))
    h = Harness.from_python_backend("b")

    async def go():
        with pytest.raises(AgentError) as e:
            await h.run("p")
        assert e.value.args == (want,)

    arun(go)


def test_an_assistant_message_with_content_instead_of_blocks_gives_a_note(empty_registry, arun):
    items = [{"type": "assistant", "content": [{"kind": "text", "text": "lost"}]},
             {"type": "assistant"}, {"type": "assistant", "content": "kept aside", "blocks": []},
             {"type": "assistant", "blocks": [{"kind": "text", "text": "seen"}]}, RESULT]
    guest.register_agent_sdk_factory("b", Backend(items))
    h = Harness.from_python_backend("b")

    async def go():
        ev = h.events()
        await h.run("p")
        return [{k: v for k, v in e.items() if k in ("kind", "message", "text")} for e in await drain(ev, 5)]

    assert arun(go)[1:] == [
        {"kind": "note", "message": "agent-sdk error: message: unknown field `content`, expected `blocks`"},
        {"kind": "assistant_text_delta", "text": "seen"}, {"kind": "usage"}, {"kind": "run_finished"}]


def test_refused_messages_become_notes_and_the_stream_goes_on(empty_registry, arun):
    bad = [{"type": "assistant", "blocks": [{"kind": "image"}]}, {"type": "result", "num_turns": -1},
           "text", None, {"type": "user"}, RESULT]
    guest.register_agent_sdk_factory("b", Backend(bad))
    h = Harness.from_python_backend("b")

    async def go():
        ev = h.events()
        r = await h.run("p")
        assert r["result"] == "ok"
        events = await drain(ev, 7)
        notes = [e["message"] for e in events if e["kind"] == "note"]
        assert len(notes) == 4
        assert all(n.startswith("agent-sdk error: message: ") for n in notes)
        assert [e["kind"] for e in events[5:]] == ["usage", "run_finished"]

    arun(go)


def test_guest_adapter_step_texts(empty_registry, arun):
    class Odd(Backend):
        async def run(self, options, prompt):  # a coroutine, not an async iterable
            return None

        def open_session(self, options):
            return "plain"

    guest.register_agent_sdk_factory("odd", Odd())
    guest.register_agent_sdk_factory("nostr", type("N", (Backend,), {"open_session": lambda self, o: asyncio.sleep(0, 5)})())
    odd, nostr = Harness.from_python_backend("odd"), Harness.from_python_backend("nostr")

    async def go():
        with pytest.raises(AgentError, match="^agent-sdk error: run: AttributeError: "):
            await odd.run("p")
        with pytest.raises(AgentError, match="^agent-sdk error: open_session await: TypeError: "):
            await odd.session()
        with pytest.raises(AgentError, match="^agent-sdk error: session token: TypeError: "):
            await nostr.session()
        assert odd.live_count() == 0 and nostr.live_count() == 0

    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        arun(go)


def test_sessions_prompt_forward_and_close(backend, arun):
    h = Harness.from_python_backend("b", {"max_concurrent_sessions": 1})

    async def go():
        ev = h.events()
        s = await h.session({"initial_prompt": "first"})
        assert repr(s) == "AgentSdkSession(id=%s)" % s.session_id and h.sessions() == [s.session_id]
        kinds = [e["kind"] for e in await drain(ev, 4)]
        assert kinds == ["system_init", "assistant_text_delta", "usage", "run_finished"]
        with pytest.raises(AgentError, match=r"^session quota reached \(1\)$"):
            await h.session()
        await s.query("again")
        await s.interrupt()
        await s.set_permission_mode("whatever")
        await s.set_model("m2")
        assert ("mode", s.session_id, "whatever") in backend.calls and ("model", s.session_id, "m2") in backend.calls
        await s.close()
        assert h.sessions() == [] and h.live_count() == 0
        with pytest.raises(AgentError, match="^session not found: " + s.session_id):
            await s.close()
        with pytest.raises(AgentError, match="^session not found: nope$"):
            await h.stop_session("nope")

    arun(go)


def test_refused_initial_prompt_and_failing_close(empty_registry, arun):
    guest.register_agent_sdk_factory("b", Backend(fail={"send", "close"}))
    h = Harness.from_python_backend("b")

    async def go():
        with pytest.raises(AgentError, match="^agent-sdk error: session_send await: ValueError: send refused$"):
            await h.session({"initial_prompt": "x"})
        [sid] = h.sessions()
        assert h.live_count() == 1
        with pytest.raises(AgentError, match="^agent-sdk error: session_close await: ValueError: close broke$"):
            await h.stop_session(sid)
        assert h.sessions() == [] and h.live_count() == 0

    arun(go)


def test_a_raising_session_stream_ends_with_a_note_and_an_error_finish(empty_registry, arun):
    guest.register_agent_sdk_factory("b", Backend(["raise"]))
    h = Harness.from_python_backend("b")

    async def go():
        s = await h.session()
        ev = s.events()
        await s.query("go")
        note, finished = await drain(ev, 2)
        assert note == {"kind": "note", "message": "agent-sdk error: stream: RuntimeError: iterator broke"}
        assert finished == {"kind": "run_finished", "reason": "error", "session_id": s.session_id}

    arun(go)


def test_streams_concurrent_reads_cancel_and_close(arun):
    async def go():
        h = Harness.mock()
        ev = h.events()
        first, second = asyncio.ensure_future(ev.recv()), asyncio.ensure_future(ev.recv())
        await h.run("a")
        a, b = await first, await second
        assert (a["kind"], b["kind"]) == ("run_started", "system_init")
        pending = asyncio.ensure_future(ev.recv())
        await asyncio.sleep(0.01)
        pending.cancel()
        nxt = await ev.recv()
        assert nxt["kind"] in ("assistant_text_delta", "usage")
        s = await h.session()
        late = h.events()
        waiting = asyncio.ensure_future(late.recv())
        await s.close()
        del h
        await asyncio.sleep(0.01)
        assert not waiting.done()  # the session object still holds a sender
        del s
        assert await asyncio.wait_for(waiting, 5) is None
        assert await late.recv() is None
        with pytest.raises(StopAsyncIteration) as e:
            await late.__anext__()
        assert e.value.args == ("",)
        assert [x async for x in late] == []

    arun(go)


def test_sandbox_workspace_and_cancellation(empty_registry, arun):
    b = Backend(endless=True)
    guest.register_agent_sdk_factory("b", b)
    client = sandbox.SandboxClient.local_default()
    spec = {"workspace": {"enabled": True, "profile": "python_only"}}
    with_sandbox = Harness.from_python_backend("b", spec, client)
    without = Harness.from_python_backend("b", spec)

    async def go():
        with pytest.raises(AgentError, match="^sandbox workspace requested but no SandboxHarness was configured$"):
            await without.run("p")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(with_sandbox.run("p"), 0.2)
        for _ in range(100):
            if client.live_count() == 0 and b.streams_open == 0:
                break
            await asyncio.sleep(0.02)
        assert client.live_count() == 0
        _, options, _ = b.calls[-1]
        assert options["sandbox_workspace_id"].startswith("sbx-")
        assert options["disallowed_tools"] == ["Bash", "Write", "Edit"]

    arun(go)


def test_a_backend_holding_its_harness_is_collected(empty_registry):
    import gc
    import weakref
    b = Backend()
    guest.register_agent_sdk_factory("b", b)
    b.harness = Harness.from_python_backend("b")
    guest.clear_factories()
    gone = weakref.ref(b)
    del b
    gc.collect()
    assert gone() is None


def test_a_dropped_session_object_stays_open(arun):
    h = Harness.mock()

    async def go():
        s = await h.session()
        sid = s.session_id
        del s
        assert h.sessions() == [sid] and h.live_count() == 1
        await h.stop_session(sid)
        assert h.sessions() == [] and h.live_count() == 0

    arun(go)


def test_a_pump_whose_loop_closed_ends_with_an_error(empty_registry):
    guest.register_agent_sdk_factory("b", Backend(endless=True))
    h = Harness.from_python_backend("b")
    kept = {}

    async def start():
        kept["session"] = await h.session()
        kept["events"] = h.events()
        await kept["session"].query("go")
        await asyncio.sleep(0.05)

    asyncio.run(start())

    async def read():
        return await drain(kept["events"], 2)

    note, finished = asyncio.run(read())
    assert note["kind"] == "note" and note["message"].startswith("agent-sdk error: ")
    assert finished == {"kind": "run_finished", "reason": "error", "session_id": kept["session"].session_id}
