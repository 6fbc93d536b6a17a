"""voice: conversations, conversation agents, events and event streams."""
import asyncio
import gc

import pytest

from nuvro_agents._native import guest, stt, tts, voice

_script = getattr(tts, "_test_engine", None)
_probe = getattr(stt, "_test_probe_speech_to_text", None)
needs_seams = pytest.mark.skipif(_script is None, reason="test seams not built")

Conversation, Mode, Options = voice.Conversation, voice.ConversationMode, voice.ConversationOptions


async def take(it, n, timeout=10):
    async def read():
        return [await it.__anext__() for _ in range(n)]
    return await asyncio.wait_for(read(), timeout)


async def ended(it):
    with pytest.raises(StopAsyncIteration) as info:
        await asyncio.wait_for(it.__anext__(), 10)
    assert info.value.args in ((), ("",))


def kinds(events):
    return [e.kind for e in events]


class Recorder:
    """A guest agent that records its turns; a turn named in `fail` raises."""

    def __init__(self, fail=()):
        self.turns, self.fail = [], fail

    def respond(self, turn):
        self.turns.append(turn)
        if turn in self.fail:
            raise ValueError("no answer for " + turn)
        return "re: " + turn


# ---- the submodule and its value classes ---------------------------------------------------------

def test_the_submodule_lists_its_classes_then_its_functions():
    assert voice.__all__ == ["VoiceMode", "VoiceEvent", "VoiceSession", "VoiceEventIter", "ConversationMode",
                             "ConversationOptions", "ConversationAgent", "InboundTranscript", "ConversationEvent",
                             "Conversation", "ConversationEventStream", "noop_agent",
                             "conversation_agent_from_factory"]
    for cls in (Mode, voice.ConversationAgent, voice.ConversationEvent, Conversation, voice.ConversationEventStream):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert Options.__text_signature__ == "(*, voice_id=None, instructions=None, language=None, extra=None)"
    assert voice.InboundTranscript.__text_signature__ == "(text, is_final=True)"
    assert Conversation.open_turn_based.__doc__ == ("Open a turn-based conversation. Synchronous \u2014 no realtime\n"
                                                    "session is established up front.")
    assert Conversation.close.__doc__ == "Close the session. Idempotent \u2014 subsequent calls are no-ops."
    assert Conversation.feed.__text_signature__ == "($self, pcm_bytes)"
    assert Conversation.open.__text_signature__ == "(tts, agent, mode, options=None)"
    assert voice.ConversationAgent.respond.__doc__.startswith("Drive the agent directly with a finalised user turn.")
    assert voice.conversation_agent_from_factory.__doc__.endswith("`conversation_agent` / `conv_agent` / `agent` "
                                                                  "for guest convenience.")
    assert "(echo) {user_turn}" in voice.noop_agent.__doc__


def test_modes_are_values_compared_by_identity():
    tb, ur = Mode.turn_based(), Mode.unified_realtime()
    assert (tb.kind, repr(tb), ur.kind, repr(ur)) == (
        "turn_based", "ConversationMode.turn_based", "unified_realtime", "ConversationMode.unified_realtime")
    assert tb != Mode.turn_based() and tb == tb


def test_options():
    o = Options(voice_id="v", extra={"a": [1, None]})
    assert repr(o) == 'ConversationOptions(voice_id=Some("v"), instructions=None, language=None)'
    assert (o.voice_id, o.instructions, o.language, o.extra) == ("v", None, None, {"a": [1, None]})
    o = Options(instructions='say "hi"\n', language="en", extra=None)
    assert repr(o) == 'ConversationOptions(voice_id=None, instructions=Some("say \\"hi\\"\\n"), language=Some("en"))'
    assert o.extra is None
    for name in ("voice_id", "instructions", "language"):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            Options(**{name: 1})
    with pytest.raises(TypeError):
        Options(extra=object())


def test_inbound_transcripts():
    t = voice.InboundTranscript('a"b')
    assert (t.text, t.is_final, repr(t)) == ('a"b', True, 'InboundTranscript(text="a\\"b", is_final=true)')
    assert repr(voice.InboundTranscript("x", is_final=False)) == 'InboundTranscript(text="x", is_final=false)'
    for args, name in ((("x", 1), "is_final"), ((1,), "text")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            voice.InboundTranscript(*args)


# ---- agents ----------------------------------------------------------------------------------------

def test_the_echo_agent(arun):
    a = voice.noop_agent()
    assert repr(a) == "ConversationAgent(handle)"
    assert arun(lambda: a.respond("hi")) == "(echo) hi"
    assert arun(lambda: a.respond("")) == "(echo) "
    with pytest.raises(TypeError, match="argument 'user_turn'"):
        a.respond(b"hi")


@pytest.mark.skipif(not hasattr(guest, "_test_register"), reason="test seams not built")
def test_factory_lookup_takes_the_first_kind_registered_and_calls_nothing(empty_registry, arun):
    made = []

    def factory(tag):
        def make():
            made.append(tag)
            return type("A", (), {"respond": lambda self, t: tag})()
        return make

    with pytest.raises(KeyError) as info:
        voice.conversation_agent_from_factory("k")
    assert info.value.args[0] == 'no guest factory registered under ("agent", "k")'
    for registered, expected in ((["agent"], "agent"), (["agent", "conv_agent"], "conv_agent"),
                                 (["agent", "conv_agent", "conversation_agent"], "conversation_agent")):
        guest.clear_factories()
        for kind in registered:
            guest._test_register(kind, "k", factory(kind))
        made.clear()
        agent = voice.conversation_agent_from_factory("k")
        assert made == []
        assert arun(lambda: agent.respond("x")) == expected
        assert made == [expected]
    guest.clear_factories()
    h = guest.register_conversation_agent_factory("k", factory("by function"))
    assert arun(lambda: voice.conversation_agent_from_factory("k").respond("x")) == "by function"


def test_a_guest_is_used_as_it_is_or_made_once_per_agent(empty_registry, arun):
    calls = []

    class WithRespond:
        def respond(turn):  # registered as the class, not made: the turn is the one argument
            return "class got " + turn

    def factory():
        calls.append(1)
        return Recorder()

    class Async:
        async def respond(self, turn):
            return f"awaited {turn} on {asyncio.get_running_loop() is loop[0]}"

    loop = []

    async def go():
        loop.append(asyncio.get_running_loop())
        guest.register_conversation_agent_factory("cls", WithRespond)
        guest.register_conversation_agent_factory("f", factory)
        guest.register_conversation_agent_factory("a", Async())
        a, b = voice.conversation_agent_from_factory("f"), voice.conversation_agent_from_factory("f")
        assert calls == []
        got = [await voice.conversation_agent_from_factory("cls").respond("hi"),
               await a.respond("1"), await a.respond("2"), await b.respond("3"),
               await voice.conversation_agent_from_factory("a").respond("t")]
        return got
    assert arun(go) == ["class got hi", "re: 1", "re: 2", "re: 3", "awaited t on True"]
    assert calls == [1, 1]


@pytest.mark.parametrize("target, text", [
    (Recorder(fail=("x",)), "internal: py conversation agent: ValueError: no answer for x"),
    (type("N", (), {"respond": lambda self, t: 7})(),
     "internal: py conversation agent result: TypeError: 'int' object cannot be converted to 'PyString'"),
    (object(), "internal: py conversation agent: AttributeError: 'object' object has no attribute 'respond'"),
    (lambda: (_ for _ in ()).throw(KeyError("gone")), "internal: py conversation agent: KeyError: 'gone'"),
], ids=["raises", "not a str", "no respond", "factory raises"])
def test_guest_failures_are_internal_errors(empty_registry, arun, target, text):
    guest.register_conversation_agent_factory("k", target)
    agent = voice.conversation_agent_from_factory("k")
    with pytest.raises(RuntimeError) as info:
        arun(lambda: agent.respond("x"))
    assert info.value.args == (text,)


def test_a_coroutine_that_raises_is_an_await_failure(empty_registry, arun):
    class Bad:
        async def respond(self, turn):
            raise ValueError("late")
    guest.register_conversation_agent_factory("k", Bad())
    agent = voice.conversation_agent_from_factory("k")
    with pytest.raises(RuntimeError, match="^internal: py conversation agent await: .*late"):
        arun(lambda: agent.respond("x"))


# ---- turn-based conversations ----------------------------------------------------------------------

def test_a_turn_over_the_mock_with_the_echo_agent(arun):
    conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    assert repr(conv) == "Conversation(mode=turn_based)"
    assert conv.mode.kind == "turn_based" and conv.mode is not conv.mode

    async def go():
        assert await conv.push_text("hi") is None   # placed before events(): still delivered
        it = conv.events()
        events = await take(it, 4)
        second = conv.events()
        await ended(second)
        return events
    spoke, said, audio, done = arun(go)
    assert [(e.kind, e.text, e.is_final) for e in (spoke, said, audio, done)] == [
        ("user_spoke", "hi", True), ("assistant_text", "(echo) hi", True), ("assistant_audio", None, None),
        ("done", None, None)]
    assert [e.audio for e in (spoke, said, done)] == [None, None, None]
    chunk = audio.audio
    assert isinstance(chunk, tts.AudioChunk) and chunk is not audio.audio
    assert (len(chunk.bytes()), chunk.seq, chunk.is_final, chunk.bytes()) == (3600, 0, True, bytes(3600))
    assert list(spoke.to_dict()) == ["is_final", "kind", "text"]
    assert done.to_dict() == {"kind": "done"} and repr(done) == "ConversationEvent.done"
    d = audio.to_dict()
    assert list(d) == ["chunk", "kind"] and list(d["chunk"]) == ["bytes", "is_final", "seq", "words"]
    assert len(d["chunk"]["bytes"]) == 3600 and d["chunk"]["words"] == []


def test_feed_interrupt_and_close_place_nothing_and_a_closed_conversation_still_answers(arun):
    class Chunk(bytes):
        pass

    conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent(), Options(voice_id="v"))
    for bad in (bytearray(b"x"), memoryview(b"x"), "x"):
        with pytest.raises(TypeError, match="argument 'pcm_bytes'"):
            conv.feed(bad)
    with pytest.raises(TypeError, match="argument 'text'"):
        conv.push_text(b"x")

    async def go():
        results = [await conv.feed(b"\0\0"), await conv.feed(Chunk(b"ab")), await conv.interrupt(),
                   await conv.close(), await conv.close()]
        await conv.push_text("after")
        return results, kinds(await take(conv.events(), 4))
    results, seen = arun(go)
    assert results == [None] * 5
    assert seen == ["user_spoke", "assistant_text", "assistant_audio", "done"]


def test_open_turn_based_is_synchronous_and_open_always_awaitable(arun):
    conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent(), None)
    assert type(conv) is Conversation

    async def go():
        pending = Conversation.open(tts.mock_tts(), voice.noop_agent(), Mode.turn_based())
        assert asyncio.isfuture(pending) or asyncio.iscoroutine(pending)
        return await pending
    assert repr(arun(go)) == "Conversation(mode=turn_based)"
    for args, name in (((1, voice.noop_agent()), "tts"), ((tts.mock_tts(), 1), "agent"),
                       ((tts.mock_tts(), voice.noop_agent(), 1), "options")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            Conversation.open_turn_based(*args)
    with pytest.raises(TypeError, match="argument 'mode'"):
        Conversation.open(tts.mock_tts(), voice.noop_agent(), "turn_based")


def test_failed_turns_keep_what_they_placed(empty_registry, arun):
    guest.register_conversation_agent_factory("k", Recorder(fail=("bad",)))
    agent = voice.conversation_agent_from_factory("k")
    cases = [(tts.mock_tts(), "bad", "internal: py conversation agent: ValueError: no answer for bad",
              ["user_spoke"])]
    kokoro = tts.tts_kokoro("/no/model", "/no/voices")
    cases.append((kokoro, "hi", None, ["user_spoke", "assistant_text"]))
    if _script:
        cases.append((_script({"fail": {"synthesize": "offline"}}), "hi", "transport error: offline",
                      ["user_spoke", "assistant_text"]))
    for engine, turn, text, placed in cases:
        conv = Conversation.open_turn_based(engine, agent)

        async def go():
            with pytest.raises(RuntimeError) as info:
                await conv.push_text(turn)
            try:  # its user_spoke marks the end of what the failed turn placed
                await conv.push_text("next")
            except RuntimeError:
                pass
            return info.value.args[0], [(e.kind, e.text) for e in await take(conv.events(), len(placed) + 1)]
        raised, seen = arun(go)
        if text:
            assert raised == text
        else:
            assert raised.startswith("model load failed: ")
        assert [k for k, _ in seen] == placed + ["user_spoke"] and seen[-1][1] == "next"


def test_the_stream_ends_once_the_conversation_is_gone(arun):
    async def go():
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        await conv.push_text("a")
        await conv.close()
        await take(it, 4)
        # After done and close the stream waits while the conversation lives.
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        assert not pending.done()
        del conv
        gc.collect()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(pending, 10)
        for _ in range(3):
            await ended(it)
    arun(go)


def test_a_reader_and_a_close_are_not_held_up_by_a_turn_waiting_for_room(arun):
    """16 unread turns fill the channel; the 17th waits for room with the conversation lock held.
    A reader that comes then gets every item, in call order, and the waiting turn and a close go on."""
    async def go():
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        pushes = [asyncio.ensure_future(conv.push_text(str(i))) for i in range(17)]
        closing = asyncio.ensure_future(conv.close())
        await asyncio.wait_for(asyncio.gather(*pushes[:16]), 10)
        it = conv.events()
        seen = await take(it, 68)
        await asyncio.wait_for(asyncio.gather(pushes[16], closing), 10)
        return [e.text for e in seen if e.kind == "user_spoke"]
    assert arun(go) == [str(i) for i in range(17)]


def test_a_dropped_stream_lets_the_turns_go_on(arun):
    async def go():
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        del it
        gc.collect()
        for _ in range(20):
            await asyncio.wait_for(conv.push_text("x"), 10)
    arun(go)


def test_concurrent_reads_get_items_in_call_order(arun):
    async def go():
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        reads = [asyncio.ensure_future(it.__anext__()) for _ in range(8)]
        await conv.push_text("a")
        await conv.push_text("b")
        got = await asyncio.wait_for(asyncio.gather(*reads), 10)
        return [(e.kind, e.text) for e in got]
    assert arun(go) == [("user_spoke", "a"), ("assistant_text", "(echo) a"), ("assistant_audio", None),
                        ("done", None), ("user_spoke", "b"), ("assistant_text", "(echo) b"),
                        ("assistant_audio", None), ("done", None)]


def test_cancelled_reads_lose_nothing(arun):
    async def go():
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        await conv.push_text("a")
        for _ in range(20):
            f = it.__anext__()
            f.cancel()
        await asyncio.sleep(0.05)
        return kinds(await take(it, 4))
    assert arun(go) == ["user_spoke", "assistant_text", "assistant_audio", "done"]


# ---- unified-realtime conversations ----------------------------------------------------------------

def test_over_the_mock_a_pushed_text_is_answered(arun):
    async def go():
        a = await Conversation.open_unified_realtime(tts.mock_tts(), voice.noop_agent())
        b = await Conversation.open(tts.mock_tts(), voice.noop_agent(), Mode.unified_realtime(), Options(voice_id="v"))
        assert [repr(a), repr(b), b.mode.kind] == ["Conversation(mode=unified_realtime)"] * 2 + ["unified_realtime"]
        it = a.events()
        assert await a.push_text("hello") is None
        return await take(it, 3)
    text, audio, done = arun(go)
    assert (text.kind, text.text, text.is_final) == ("assistant_text", "hello", True)
    assert (audio.kind, len(audio.audio.bytes()), audio.audio.seq, done.kind) == ("assistant_audio", 16000, 0, "done")


def test_fed_audio_gives_a_partial_transcript_and_no_agent_call(empty_registry, arun):
    rec = Recorder()
    guest.register_conversation_agent_factory("k", rec)

    async def go():
        conv = await Conversation.open_unified_realtime(tts.mock_tts(), voice.conversation_agent_from_factory("k"))
        it = conv.events()
        assert await conv.feed(b"\0" * 320) is None
        assert await conv.interrupt() is None
        spoke, interrupted = await take(it, 2)
        await conv.close()
        await conv.close()
        return spoke, interrupted
    spoke, interrupted = arun(go)
    assert (spoke.kind, spoke.text, spoke.is_final, interrupted.kind) == (
        "user_spoke", "(mock transcript)", False, "interrupted")
    assert rec.turns == []


@needs_seams
def test_the_realtime_options_come_from_the_conversation_options(arun):
    engine = _script({})
    arun(lambda: Conversation.open_unified_realtime(
        engine, voice.noop_agent(), Options(voice_id="v", instructions="i", language="l", extra={"x": 1})))
    assert tts._test_engine_options(engine) == {"voice_id": "v", "instructions": "i", "language": "l",
                                                "extra": {"x": 1}}
    arun(lambda: Conversation.open(engine, voice.noop_agent(), Mode.unified_realtime()))
    assert tts._test_engine_options(engine) == {}


@needs_seams
def test_final_transcripts_go_to_the_agent_and_its_failures_are_placed(empty_registry, arun):
    rec = Recorder(fail=("4 bytes",))
    guest.register_conversation_agent_factory("k", rec)
    engine = _script({"events": {"push_audio": ["echo"], "push_text": ["echo"],
                                 "interrupt": ["barge_in", "user_speech_started", "done", "barge_in"]}})

    async def go():
        conv = await Conversation.open_unified_realtime(engine, voice.conversation_agent_from_factory("k"))
        it = conv.events()
        await conv.feed(b"abc")
        await conv.feed(b"abcd")
        await conv.push_text("t")
        await conv.interrupt()
        first = await take(it, 2)
        with pytest.raises(RuntimeError, match="^internal: py conversation agent: ValueError: no answer for 4 bytes$"):
            await asyncio.wait_for(it.__anext__(), 10)
        rest = await take(it, 3)
        # The pump stops at done: the barge-in after it is never forwarded, and the stream waits
        # until the conversation is gone.
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        assert not pending.done()
        del conv
        gc.collect()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(pending, 10)
        return first, rest
    first, rest = arun(go)
    assert [(e.kind, e.text, e.is_final) for e in first] == [("user_spoke", "3 bytes", True),
                                                             ("user_spoke", "4 bytes", True)]
    assert [(e.kind, e.text) for e in rest] == [("assistant_text", "t"), ("interrupted", None), ("done", None)]
    assert rec.turns == ["3 bytes", "4 bytes"]


@needs_seams
def test_a_session_error_ends_the_pump_and_the_stream_follows_the_conversation(arun):
    engine = _script({"events": {"push_text": [{"error": "socket gone"}, {"text": "never"}]}})

    async def go():
        conv = await Conversation.open_unified_realtime(engine, voice.noop_agent())
        it = conv.events()
        await conv.push_text("x")
        with pytest.raises(RuntimeError, match="^transport error: socket gone$"):
            await asyncio.wait_for(it.__anext__(), 10)
        del conv
        gc.collect()
        await ended(it)
        await ended(it)
    arun(go)


@needs_seams
def test_session_failures(arun):
    engine = _script({"errors": {"push_audio": "no audio", "push_text": "no text", "interrupt": "no stop",
                                 "close": "no close"}})

    async def go():
        conv = await Conversation.open_unified_realtime(engine, voice.noop_agent())
        out = []
        for call in (lambda: conv.feed(b"x"), lambda: conv.push_text("x"), conv.interrupt):
            with pytest.raises(RuntimeError) as info:
                await call()
            out.append(info.value.args[0])
        out.append(await conv.close())
        out.append(await conv.close())
        return out
    assert arun(go) == ["transport error: no audio", "transport error: no text", "transport error: no stop",
                        None, None]


def test_an_open_failure_raises_and_makes_no_conversation(arun):
    kokoro = tts.tts_kokoro("/no/model", "/no/voices")
    for opener in (lambda: Conversation.open_unified_realtime(kokoro, voice.noop_agent()),
                   lambda: Conversation.open(kokoro, voice.noop_agent(), Mode.unified_realtime())):
        with pytest.raises(RuntimeError) as info:
            arun(opener)
        assert info.value.args[0].startswith(("capability not supported by backend: ", "model load failed: "))
    if _script:
        with pytest.raises(RuntimeError, match="^transport error: refused$"):
            arun(lambda: Conversation.open_unified_realtime(_script({"fail": {"open_realtime": "refused"}}),
                                                            voice.noop_agent()))


# ---- with a voice session ---------------------------------------------------------------------------

def test_a_voice_sessions_user_turns_drive_a_turn_based_conversation(arun):
    async def go():
        s = await stt.mock_speech_to_text(text="book a table").open_stream()
        await s.push_audio(b"\0" * 100)
        await s.finish()
        v = voice.VoiceSession.open(s, voice.VoiceMode.turn_based(300))
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        async for e in v.events():
            if e.kind == "user_turn":
                await conv.push_text(e.to_dict()["text"])
                break
        await v.close()
        return [(e.kind, e.text) for e in await take(it, 4)]
    assert arun(go)[:2] == [("user_spoke", "book a table"), ("assistant_text", "(echo) book a table")]


@pytest.mark.skipif(_probe is None, reason="test seams not built")
def test_a_failing_recognition_session_leaves_the_conversation_untouched(arun):
    async def go():
        s = await _probe().open_stream()
        await s.push_audio(b"error")
        v = voice.VoiceSession.open(s, voice.VoiceMode.turn_based(300))
        conv = Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        it = conv.events()
        with pytest.raises(RuntimeError, match=r"backend rejected request \(500\): probe event failed"):
            async for e in v.events():
                if e.kind == "user_turn":
                    await conv.push_text(e.to_dict()["text"])
        await v.close()
        await conv.push_text("typed")
        return (await take(it, 1))[0]
    first = arun(go)
    assert (first.kind, first.text) == ("user_spoke", "typed")


def test_conversations_await_an_async_guest_on_the_loop_that_asked(empty_registry, arun):
    made, loops = [], []

    class Slow:
        async def respond(self, turn):
            loops.append(asyncio.get_running_loop())
            await asyncio.sleep(0)
            return "slow " + turn

    def factory():
        made.append(1)
        return Slow()

    guest.register_conversation_agent_factory("k", factory)

    async def go():
        agent = voice.conversation_agent_from_factory("k")
        turn_based = Conversation.open_turn_based(tts.mock_tts(), agent)
        for turn in ("a", "b"):
            await turn_based.push_text(turn)
        said = [e.text for e in await take(turn_based.events(), 8) if e.kind == "assistant_text"]
        realtime = await Conversation.open_unified_realtime(_script({"events": {"push_audio": ["echo"]}}), agent) \
            if _script else None
        if realtime:
            it = realtime.events()
            await realtime.feed(b"xy")
            await take(it, 1)
            await asyncio.wait_for(_until(lambda: len(loops) == 3), 10)
        return said, asyncio.get_running_loop()
    said, loop = arun(go)
    assert said == ["slow a", "slow b"]
    assert made == [1] and all(x is loop for x in loops)


async def _until(pred):
    while not pred():
        await asyncio.sleep(0.01)
