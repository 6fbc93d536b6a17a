import asyncio
import gc

import pytest

from nuvro_agents._native import tts

CLOSED_STREAM = "SynthesisStream was consumed or closed"
CLOSED_SESSION = "RealtimeSession was consumed or closed"

# Every wait in these tests is bounded: a hang fails the test instead of the run.
GUARD = 5


def run(coro):
    async def guarded():
        return await asyncio.wait_for(coro, GUARD)
    return asyncio.run(guarded())


def request(chars=8):
    return tts.tts_request("a" * chars, tts.voice_library("alpha"))


async def drain(it):
    return [item async for item in it]


async def open_session(engine, **kw):
    return await engine.open_realtime(**kw)


def kinds(events):
    return [e.kind for e in events]


# ---- classes and signatures --------------------------------------------------------------------

@pytest.mark.parametrize("cls, methods", [
    ("SynthesisStream", {"close": "($self)", "events": "($self)"}),
    ("RealtimeSession", {"push_text": "($self, text)", "push_audio": "($self, data)",
                         "commit_input": "($self)", "interrupt": "($self)", "close": "($self)",
                         "events": "($self)"}),
    ("TextToSpeech", {"synthesize_stream": "($self, request)",
                      "open_realtime": "($self, *, voice_id=None, instructions=None, language=None, "
                                       "temperature=None, extra=None)"}),
])
def test_text_signatures(cls, methods):
    c = getattr(tts, cls)
    for name, sig in methods.items():
        assert getattr(c, name).__text_signature__ == sig, name
        assert not getattr(c, name).__doc__, name


@pytest.mark.parametrize("cls", ["SynthesisStream", "AudioChunkIter", "RealtimeSession", "RealtimeEventIter"])
def test_stream_classes_refuse_construction(cls):
    c = getattr(tts, cls)
    assert c.__doc__ in (None, "")
    assert c.__bases__ == (object,)
    with pytest.raises(TypeError, match="No constructor defined"):
        c()


# ---- synthesis streams -------------------------------------------------------------------------

def test_mock_stream_gives_its_chunks_in_order_and_the_end_is_remembered():
    async def go():
        stream = await tts.mock_tts().synthesize_stream(request(80))  # one second
        it = stream.events()
        assert it.__aiter__() is it
        chunks = await drain(it)
        for _ in range(2):
            with pytest.raises(StopAsyncIteration) as end:
                await it.__anext__()
            assert end.value.args == ("",)
        return chunks
    chunks = run(go())
    assert [c.seq for c in chunks] == list(range(10))
    assert [c.is_final for c in chunks] == [False] * 9 + [True]
    assert all(len(c.bytes()) == 1600 * 4 for c in chunks)


def test_producer_failing_midway_then_ending():
    engine = tts._test_engine({"chunks": ["ab", "cd", {"error": "encoder broke"}]})

    async def go():
        it = (await engine.synthesize_stream(request())).events()
        got = [bytes((await it.__anext__()).bytes()), bytes((await it.__anext__()).bytes())]
        with pytest.raises(RuntimeError) as err:
            await it.__anext__()
        assert err.value.args == ("transport error: encoder broke",)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return got
    assert run(go()) == [b"ab", b"cd"]


def test_dropping_the_stream_object_lets_its_iterator_go_on():
    engine = tts._test_engine({"chunks": ["a", "b", "c"]})

    async def go():
        stream = await engine.synthesize_stream(request())
        it = stream.events()
        first = await it.__anext__()
        del stream
        gc.collect()
        rest = await drain(it)
        return [first.bytes()] + [c.bytes() for c in rest]
    assert run(go()) == [b"a", b"b", b"c"]


def test_dropping_the_iterator_midway_releases_everything():
    engine = tts._test_engine({"chunks": ["a", "b", "c"]})

    async def go():
        stream = await engine.synthesize_stream(request())
        it = stream.events()
        await it.__anext__()
        assert tts._test_engine_live(engine) == 2  # the engine stream and its item stream
        del it, stream
        gc.collect()
    run(go())
    assert tts._test_engine_live(engine) == 0


@pytest.mark.parametrize("drawn_first", [False, True])
def test_closed_stream_refuses_every_draw_and_closes_again(drawn_first):
    async def go():
        stream = await tts.mock_tts().synthesize_stream(request(80))
        kept, fresh = stream.events(), stream.events()
        if drawn_first:
            await kept.__anext__()
        assert await stream.close() is None
        assert await stream.close() is None
        late = stream.events()  # still allowed after close
        for it in (kept, fresh, late, kept):
            with pytest.raises(RuntimeError) as err:
                await it.__anext__()
            assert err.value.args == (CLOSED_STREAM,)
    run(go())


def test_second_iterator_of_a_hand_out_once_stream_ends_at_once():
    engine = tts._test_engine({"chunks": ["a", "b"]})

    async def go():
        stream = await engine.synthesize_stream(request())
        first, second = stream.events(), stream.events()
        got = (await first.__anext__()).bytes()
        assert await drain(second) == []
        return [got] + [c.bytes() for c in await drain(first)]
    assert run(go()) == [b"a", b"b"]


def test_mock_iterators_share_one_queue_each_chunk_once():
    async def go():
        stream = await tts.mock_tts().synthesize_stream(request(80))
        a, b = stream.events(), stream.events()
        seen = await asyncio.gather(drain(a), drain(b))
        return sorted(c.seq for part in seen for c in part)
    assert run(go()) == list(range(10))


def test_many_draws_at_once_get_each_chunk_once_in_call_order():
    async def go():
        it = (await tts.mock_tts().synthesize_stream(request(80))).events()
        draws = [asyncio.ensure_future(it.__anext__()) for _ in range(12)]
        done = await asyncio.gather(*draws, return_exceptions=True)
        assert all(isinstance(d, StopAsyncIteration) for d in done[10:])
        return [d.seq for d in done[:10]]
    assert run(go()) == list(range(10))


@pytest.mark.parametrize("script, text", [
    ({"fail": {"synthesize_stream": "no stream"}}, "transport error: no stream"),
    ({"fail": {"open_realtime": "no session"}}, "transport error: no session"),
])
def test_engine_failures_raise_and_leave_the_handle_usable(script, text):
    engine = tts._test_engine(script)

    async def go():
        with pytest.raises(RuntimeError) as err:
            if "synthesize_stream" in script["fail"]:
                await engine.synthesize_stream(request())
            else:
                await engine.open_realtime()
        assert err.value.args == (text,)
        await engine.synthesize(request())
    run(go())


def test_synthesize_stream_argument_and_loop_rules():
    engine = tts.mock_tts()
    with pytest.raises(TypeError, match="argument 'request'"):
        engine.synthesize_stream("hello")
    with pytest.raises(RuntimeError):
        engine.synthesize_stream(request())  # no running loop


# ---- realtime sessions -------------------------------------------------------------------------

ECHO = {"events": {"push_text": ["echo", "done"], "push_audio": ["echo"], "commit_input": ["user_speech_ended"],
                   "interrupt": ["barge_in"]}}


def test_draw_waiting_while_another_task_pushes():
    engine = tts._test_engine(ECHO)

    async def go():
        session = await engine.open_realtime()
        it = session.events()
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.2)  # let the awaited call reach the engine first
        assert not pending.done()
        assert await session.push_text("hello") is None
        first = await pending
        assert first.kind == "outbound_text" and first.to_dict()["text"] == "hello"
        await session.push_audio(b"\x00" * 6)
        await session.commit_input()
        await session.interrupt()
        rest = [await it.__anext__() for _ in range(4)]
        return kinds(rest), rest[1].to_dict()["text"]
    assert run(go()) == (["done", "inbound_transcript", "user_speech_ended", "barge_in"], "6 bytes")


def test_reader_and_pusher_tasks_lose_nothing():
    engine = tts._test_engine({"events": {"push_text": ["echo"], "interrupt": ["end"]}})

    async def go():
        session = await engine.open_realtime()

        async def pusher():
            for i in range(50):
                await session.push_text(str(i))
            await session.interrupt()

        got, _ = await asyncio.gather(drain(session.events()), pusher())
        await session.close()
        return [e.to_dict()["text"] for e in got]
    assert run(go()) == [str(i) for i in range(50)]


def test_mock_session_answers_each_call():
    async def go():
        session = await tts.mock_tts().open_realtime()
        it = session.events()
        await session.push_text("hi")
        await session.push_audio(b"")
        await session.commit_input()
        await session.interrupt()
        got = [await it.__anext__() for _ in range(6)]
        await session.close()
        with pytest.raises(RuntimeError) as err:
            await it.__anext__()
        assert err.value.args == (CLOSED_SESSION,)
        return kinds(got)
    assert run(go()) == ["outbound_text", "audio_out", "done", "inbound_transcript", "user_speech_ended",
                         "barge_in"]


def test_close_while_a_draw_waits_ends_that_draw_and_refuses_the_rest():
    engine = tts._test_engine(ECHO)

    async def go():
        session = await engine.open_realtime()
        it = session.events()
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.2)  # let the awaited call reach the engine first
        closes = await asyncio.gather(session.close(), session.close())
        assert closes == [None, None]
        with pytest.raises(StopAsyncIteration):
            await pending
        for op in (lambda: session.push_text("x"), lambda: session.push_audio(b"x"), session.commit_input,
                   session.interrupt, it.__anext__, session.events().__anext__):
            awaitable = op()  # refused on await, not at the call
            with pytest.raises(RuntimeError) as err:
                await awaitable
            assert err.value.args == (CLOSED_SESSION,)
        del it, pending
        gc.collect()
    run(go())
    gc.collect()
    assert tts._test_engine_live(engine) == 0


def test_engine_error_leaves_the_session_open():
    engine = tts._test_engine({"errors": {"commit_input": "nothing to commit"}, "events": {"push_text": ["echo"]}})

    async def go():
        session = await engine.open_realtime()
        with pytest.raises(RuntimeError) as err:
            await session.commit_input()
        assert err.value.args == ("transport error: nothing to commit",)
        await session.push_text("still here")
        return (await session.events().__anext__()).to_dict()["text"]
    assert run(go()) == "still here"


def test_error_event_fails_one_draw_and_done_ends_nothing():
    engine = tts._test_engine({"events": {"push_text": [{"error": "voice lost"}, "done", "echo", "end"]}})

    async def go():
        session = await engine.open_realtime()
        it = session.events()
        await session.push_text("after")
        with pytest.raises(RuntimeError) as err:
            await it.__anext__()
        assert err.value.args == ("transport error: voice lost",)
        rest = await drain(it)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return kinds(rest)
    assert run(go()) == ["done", "outbound_text"]


def test_second_iterator_of_a_hand_out_once_session_ends_at_once():
    engine = tts._test_engine({"events": {"open": [{"text": "hello"}]}})

    async def go():
        session = await engine.open_realtime()
        first, second = session.events(), session.events()
        got = await first.__anext__()
        with pytest.raises(StopAsyncIteration):
            await second.__anext__()
        return got.to_dict()["text"]
    assert run(go()) == "hello"


def test_cancelled_draw_loses_no_event():
    engine = tts._test_engine(ECHO)

    async def go():
        session = await engine.open_realtime()
        it = session.events()
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.2)  # let the awaited call reach the engine first
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        await session.push_text("kept")
        return (await it.__anext__()).to_dict()["text"]
    assert run(go()) == "kept"


def test_a_draw_waiting_for_its_turn_outlives_the_dropped_session():
    engine = tts._test_engine(ECHO)

    async def go():
        for _ in range(20):
            # One draw holds the iterator's turn, two wait for it; the first two are cancelled and
            # the session closed and dropped, so the last draw's turn is all that is left of it.
            session = await engine.open_realtime()
            it = session.events()
            draws = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
            await asyncio.sleep(0.005)
            draws[0].cancel()
            draws[1].cancel()
            await session.close()
            del session, it
            gc.collect()
            done = await asyncio.gather(*draws, return_exceptions=True)
            assert [type(d) for d in done[:2]] == [asyncio.CancelledError] * 2
            # The last draw ends, or learns of the close, as the close came before it or not.
            assert isinstance(done[2], StopAsyncIteration) or (type(done[2]), done[2].args) == (
                RuntimeError, (CLOSED_SESSION,))
    run(go())
    gc.collect()
    assert tts._test_engine_live(engine) == 0


def test_cancelled_operation_inside_the_engine_releases_the_lock():
    engine = tts._test_engine({"hold": ["interrupt"], "events": {"push_text": ["echo"]}})

    async def go():
        session = await engine.open_realtime()
        held = session.interrupt()
        queued = session.commit_input()  # waits behind it for the lock
        await asyncio.sleep(0.2)  # let the awaited call reach the engine first
        held.cancel()
        await queued
        await session.push_text("next")
        return (await session.events().__anext__()).to_dict()["text"]
    assert run(go()) == "next"


def test_cancelled_close_still_leaves_the_session_closed():
    engine = tts._test_engine({"hold": ["close"]})

    async def go():
        session = await engine.open_realtime()
        closing = session.close()
        await asyncio.sleep(0.2)  # let the awaited call reach the engine first
        closing.cancel()
        with pytest.raises(RuntimeError) as err:
            await session.push_text("x")
        assert err.value.args == (CLOSED_SESSION,)
        assert await session.close() is None
    run(go())
    gc.collect()
    assert tts._test_engine_live(engine) == 0


@pytest.mark.parametrize("call, text", [
    (lambda s: s.push_text(b"hi"), "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    (lambda s: s.push_text(3), "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda s: s.push_audio(bytearray(b"x")), "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    (lambda s: s.push_audio(memoryview(b"x")),
     "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'"),
    (lambda s: s.push_audio("x"), "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
    (lambda s: s.push_text(), None),
    (lambda s: s.commit_input(1), None),
])
def test_operation_arguments_are_checked_at_the_call(call, text):
    async def go():
        session = await tts.mock_tts().open_realtime()
        with pytest.raises(TypeError) as err:
            call(session)
        if text is not None:
            assert str(err.value) == text
    run(go())


def test_empty_text_and_bytes_reach_the_engine():
    engine = tts._test_engine(ECHO)

    async def go():
        session = await engine.open_realtime()
        it = session.events()
        await session.push_text("")
        await session.push_audio(b"")

        class Audio(bytes):
            pass
        await session.push_audio(Audio(b"abc"))
        got = [await it.__anext__() for _ in range(4)]
        return [e.to_dict()["text"] for e in got if e.kind != "done"]
    assert run(go()) == ["", "0 bytes", "3 bytes"]


@pytest.mark.parametrize("kwargs, options", [
    ({}, {}),
    ({"voice_id": "alpha", "instructions": "be brief", "language": "en"},
     {"voice_id": "alpha", "instructions": "be brief", "language": "en"}),
    ({"temperature": 1}, {"temperature": 1.0}),
    ({"temperature": 0.5}, {"temperature": 0.5}),
    ({"extra": None}, {}),
    ({"extra": {}}, {"extra": {}}),
    ({"extra": {"a": [1, 2]}}, {"extra": {"a": [1, 2]}}),
])
def test_open_realtime_options(kwargs, options):
    engine = tts._test_engine({})

    async def go():
        await engine.open_realtime(**kwargs)
    run(go())
    assert tts._test_engine_options(engine) == options


@pytest.mark.parametrize("kwargs, error, text", [
    ({"temperature": "hot"}, TypeError, "argument 'temperature'"),
    ({"voice_id": 1}, TypeError, "argument 'voice_id'"),
    ({"voice_id": 1, "temperature": "hot"}, TypeError, "argument 'voice_id'"),  # the first failure wins
    ({"language": b"en", "extra": object()}, TypeError, "argument 'language'"),
    ({"extra": object()}, TypeError, "not JSON serializable"),
    ({"bogus": 1}, TypeError, "bogus"),
])
def test_open_realtime_refuses_bad_arguments_before_any_awaitable(kwargs, error, text):
    engine = tts._test_engine({})

    async def go():
        with pytest.raises(error, match=text):
            engine.open_realtime(**kwargs)
    run(go())


def test_open_realtime_is_keyword_only_and_needs_a_loop():
    engine = tts._test_engine({})
    with pytest.raises(TypeError):
        engine.open_realtime("alpha")
    with pytest.raises(RuntimeError):
        engine.open_realtime()
    assert tts._test_engine_live(engine) == 0
