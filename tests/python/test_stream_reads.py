"""Every event stream of the module under cancelled reads: a read cancelled while it waits, or a
`wait_for` (or `asyncio.timeout`) that runs out while the event is on its way, must leave the event
for the next read; so must a read whose result came but was never taken by the code awaiting it.

One table of stream kinds. Each kind opens a stream, makes events come (`emit`) and names what it
read (`key`); the expected events are either known beforehand or read by a second subscriber of
the same source that is never cancelled (`control`)."""

import asyncio
import gc
import json
import pathlib
import random
import sys
import threading
from collections import Counter

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from loopback_ws import LoopbackWs, Script, Step  # noqa: E402

from nuvro_agents._native import agent_sdk, channel, coding_cli, stt, tts, voice  # noqa: E402
from nuvro_agents._native import callable as cl  # noqa: E402
from nuvro_agents._native import observability as o  # noqa: E402
from nuvro_agents._native import sandbox  # noqa: E402
from nuvro_agents._native import stt_harness as sh  # noqa: E402

GUARD = 20  # seconds: a hang fails the test instead of the run
QUIET = 2   # seconds without an event while one is due: it was lost


class Kind:
    """A stream kind. `read()` is the awaitable of the next event; `emit(i)` makes the i-th batch of
    events come; `batch_done(e, n)` tells when the n-th event read of a batch ends it."""
    per = 1          # events each emit makes
    trials = 20      # cancel-then-emit rounds
    many = 1000      # emits in the polling run
    control = None   # a reader of the same events that is never cancelled
    settle = 0.002   # how long a read waits before it is cancelled (0: at once)
    shared = 3       # emits in the two-readers run

    def __init__(self, env):
        self.env = env

    async def open(self):
        raise NotImplementedError

    async def emit(self, i):
        raise NotImplementedError

    def key(self, e):
        return e

    def expected(self, i):
        return None  # read from the control stream

    def batch_done(self, e, n):
        return n == self.per

    def round(self, i):
        """Called before each round of reads."""

    def control_for(self, i):
        return self.control

    async def close(self):
        pass


async def wait_for(aw, seconds):
    return await asyncio.wait_for(aw, seconds)


async def within(aw, seconds):
    async with asyncio.timeout(seconds):
        return await aw


async def read_batch(read, kind, timeout=None, got=(), bound=wait_for):
    """One batch (its first events `got`), each read bounded by `timeout` through `bound` and tried
    again when it runs out (None: waits). No event for QUIET seconds is a lost one."""
    loop = asyncio.get_running_loop()
    got, since = list(got), loop.time()
    n = len(got)
    if got and kind.batch_done(got[-1], n):
        return got
    while True:
        try:
            e = await bound(read(), QUIET if timeout is None else timeout())
        except asyncio.TimeoutError:
            if loop.time() - since >= QUIET:
                raise AssertionError(f"no event for {QUIET} s after {[kind.key(x) for x in got][-3:]}")
            continue
        n += 1
        since = loop.time()
        got.append(e)
        if kind.batch_done(e, n):
            return got


def first_difference(got, want):
    """Where two event lists part, or None when they are the same."""
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"event {i} of {len(want)}: got {g!r}, want {w!r}"
    if len(got) != len(want):
        return f"got {len(got)} events, want {len(want)}"
    return None


async def expected_of(kind, indices, batches=None):
    """The events of the batches `indices`, known or read from the control; `batches` (a list of
    one count) counts the batches read."""
    out = []
    for i in indices:
        known = kind.expected(i)
        if known is None:
            known = [kind.key(e) for e in await read_batch(kind.control_for(i), kind)]
        out += known
        if batches:
            batches[0] += 1
    return out


class Sandbox(Kind):
    per = 4
    many = 250

    async def open(self):
        self.client = sandbox.SandboxClient.local_default()
        self.read = self.client.events().recv
        self.control = self.client.events().recv

    async def emit(self, i):
        await self.client.run({"language": "js", "code": f"{i}"})


class AgentSdk(Kind):
    many = 200

    def __init__(self, env, anext=False):
        super().__init__(env)
        self.anext = anext

    async def open(self):
        self.h = agent_sdk.AgentSdkHarness.mock()
        s = self.h.events()
        self.read = s.__anext__ if self.anext else s.recv
        self.control = self.h.events().recv
        await self.h.run("probe")
        self.per = len(await self.drain_control())

    async def drain_control(self):
        got = []
        while not got or got[-1]["kind"] != "run_finished":
            got.append(await asyncio.wait_for(self.control(), GUARD))
        # what the tested stream holds of the probe run goes too
        for _ in got:
            await asyncio.wait_for(self.read(), GUARD)
        return got

    async def emit(self, i):
        await self.h.run(f"prompt {i}")


def shout(inp, ctx):
    return inp["user"].upper()


class Channel(Kind):
    many = 600

    async def open(self):
        self.h = channel.ChannelHarness()
        await self.h.attach_memory(channel.InMemoryProvider("mem"))
        self.read = self.h.events().recv
        self.control = self.h.events().recv
        self.target = cl.Callable.from_callable(shout)

    async def emit(self, i):
        await self.h.open_thread("mem", f"peer{i}", self.target)


class CodingCli(Kind):
    lines = 20
    per = lines + 2  # run_started, one delta per line, run_finished
    trials = 10
    many = 30

    async def open(self):
        out = self.env.tmp_path / "out"
        out.write_text("".join(f"l{i}\n" for i in range(self.lines)))
        self.env.fake_tool("codex", stdout=out)
        ws = self.env.tmp_path / "ws"
        ws.mkdir(exist_ok=True)
        self.request = {"vendor": "codex", "prompt": "go", "workdir": str(ws)}
        self.h = coding_cli.CodingCliHarness.local_default()
        self.read = self.h.events().recv
        self.control = self.h.events().recv

    async def emit(self, i):
        await self.h.run_headless(self.request)


class SttLocal(Kind):
    async def open(self):
        self.s = await stt.mock_speech_to_text("done").open_stream()
        self.read = self.s.events().__anext__

    async def emit(self, i):
        await self.s.push_audio(b"x")

    def key(self, e):
        return (e.kind, e.to_dict().get("text"))

    def expected(self, i):
        return [("partial", f"(partial {i + 1})")]

    async def close(self):
        await self.s.close()


def results(text):
    return json.dumps({"type": "Results", "is_final": False, "start": 0.0, "duration": 0.5,
                       "channel": {"alternatives": [{"transcript": text, "confidence": 0.9, "words": []}]}})


class SttRemote(Kind):
    many = 600

    async def open(self):
        self.srv = LoopbackWs()
        await self.srv.__aenter__()
        count = max(self.trials, self.many)
        steps = []
        for i in range(count):
            steps += [Step.await_frames(1), Step.text(results(f"p{i}"))]
        self.srv.script(Script(steps + [Step.await_text('{"type":"CloseStream"}'), Step.close()]))
        self.env.monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL", self.srv.url("/v1/listen"))
        self.s = await stt.stt_deepgram("live-key").open_stream()
        self.read = self.s.events().__anext__

    async def emit(self, i):
        await self.s.push_audio(b"\x01\x02" * 8)

    def key(self, e):
        return (e.kind, e.to_dict().get("text"))

    def expected(self, i):
        return [("partial", f"p{i}")]

    async def close(self):
        await self.s.close()
        await self.srv.__aexit__(None, None, None)


class SpeechHarness(Kind):
    """Every round is a harness of its own: a harness reads its audio once."""
    trials = 3
    many = 1
    shared = 1
    seconds = 10

    async def open(self):
        self.controls, self.runs = [], []

    def round(self, i):
        audio = stt.audio_pcm([0.25] * 16000 * self.seconds, 16000, 1)
        self.h = sh.SttHarness(sh.SttHarnessSpec("h", voice_mode="live", diarization="off"),
                               stt.mock_speech_to_text(text="hi"), audio)
        self.read = self.h.events().recv
        self.controls.append(self.h.events().recv)

    def control_for(self, i):
        return self.controls[i]

    def batch_done(self, e, n):
        return e["kind"] == "finished"

    async def emit(self, i):
        self.runs.append(asyncio.ensure_future(self.h.run()))

    async def close(self):
        await asyncio.gather(*self.runs)


class Voice(Kind):
    """The voice pump reads audio pushed before it opened: emit does nothing, the events are there."""
    many = 1000
    settle = 0

    async def open(self):
        s = await stt.mock_speech_to_text(text="all done").open_stream()
        for _ in range(self.many):
            await s.push_audio(b"\0")
        self.v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        self.read = self.v.events().__anext__

    async def emit(self, i):
        pass

    def key(self, e):
        return e.to_dict().get("text")

    def expected(self, i):
        return [f"(partial {i + 1})"]

    async def close(self):
        await self.v.close()


class Synthesis(Kind):
    many = 1000
    settle = 0

    async def open(self):
        engine = tts._test_engine({"chunks": [f"c{i}" for i in range(max(self.trials, self.many))]})
        self.stream = await engine.synthesize_stream(tts.tts_request("abc", tts.voice_library("alpha")))
        self.read = self.stream.events().__anext__

    async def emit(self, i):
        pass

    def key(self, e):
        return e.bytes()

    def expected(self, i):
        return [f"c{i}".encode()]


ECHO = {"events": {"push_text": ["echo", "done"]}}


class Realtime(Kind):
    per = 2
    many = 700

    async def open(self):
        self.session = await tts._test_engine(ECHO).open_realtime()
        self.read = self.session.events().__anext__

    async def emit(self, i):
        await self.session.push_text(f"t{i}")

    def key(self, e):
        d = e.to_dict()
        return (d["kind"], d.get("text"))

    def expected(self, i):
        return [("outbound_text", f"t{i}"), ("done", None)]


class ConversationKind(Kind):
    per = 4
    many = 300

    async def open(self):
        self.conv = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
        self.read = self.conv.events().__anext__

    async def emit(self, i):
        await self.conv.push_text(f"t{i}")

    def key(self, e):
        return (e.kind, e.text)

    def expected(self, i):
        return [("user_spoke", f"t{i}"), ("assistant_text", f"(echo) t{i}"), ("assistant_audio", None),
                ("done", None)]


class Observability(Kind):
    async def open(self):
        self.bus = o.EventBus()
        self.read = self.bus.stream().__anext__

    async def emit(self, i):
        self.bus.emit_tool_invoked(f"t{i}", 0, 0, True)

    def key(self, e):
        return e.to_dict()["event"]["tool_id"]

    def expected(self, i):
        return [f"t{i}"]


KINDS = [
    pytest.param(Sandbox, id="sandbox"),
    pytest.param(AgentSdk, id="agent_sdk_recv"),
    pytest.param(lambda env: AgentSdk(env, anext=True), id="agent_sdk_anext"),
    pytest.param(Channel, id="channel"),
    pytest.param(CodingCli, id="coding_cli"),
    pytest.param(SttLocal, id="stt_local"),
    pytest.param(SttRemote, id="stt_remote"),
    pytest.param(SpeechHarness, id="speech_harness"),
    pytest.param(Voice, id="voice"),
    pytest.param(Synthesis, id="synthesis"),
    pytest.param(Realtime, id="realtime"),
    pytest.param(ConversationKind, id="conversation"),
    pytest.param(Observability, id="observability"),
]


class Env:
    def __init__(self, tmp_path, monkeypatch, fake_tool):
        self.tmp_path, self.monkeypatch, self.fake_tool = tmp_path, monkeypatch, fake_tool


@pytest.fixture
def env(tmp_path, monkeypatch, fake_tool):
    return Env(tmp_path, monkeypatch, fake_tool)


@pytest.mark.parametrize("make", KINDS)
def test_a_read_cancelled_while_it_waits_leaves_the_next_event(arun, env, make):
    kind = make(env)

    async def go():
        await kind.open()
        got = []
        for i in range(kind.trials):
            kind.round(i)
            pending = asyncio.ensure_future(kind.read())
            if kind.settle:
                await asyncio.sleep(kind.settle)
            # A read already done took its event: it is the batch's first.
            first = [] if pending.cancel() else [pending.result()]
            await kind.emit(i)  # at once, while the cancellation is on its way
            got += [kind.key(e) for e in await read_batch(kind.read, kind, got=first)]
        want = await expected_of(kind, range(kind.trials))
        await kind.close()
        return got, want
    got, want = arun(asyncio.wait_for(go(), GUARD))
    assert first_difference(got, want) is None


@pytest.mark.parametrize("bound", [wait_for, within], ids=["wait_for", "timeout"])
@pytest.mark.parametrize("make", KINDS)
def test_a_polling_loop_of_short_timeouts_gets_every_event_once_in_order(arun, env, make, bound):
    kind = make(env)
    rng = random.Random(70)

    async def go():
        await kind.open()
        got = []
        kind.round(0)

        # batches read by each reader of the source: the poller's, and the control's when there is one
        polled, controlled_batches = [0], [0]
        readers = [polled, controlled_batches] if kind.control_for(0) else [polled]

        async def emitter():
            for i in range(kind.many):
                # never so far ahead of the slowest reader that a broadcast drops what it has not
                # read yet
                while i - min(r[0] for r in readers) > 16:
                    await asyncio.sleep(0.0005)
                await kind.emit(i)
                # now and then a pause, so that reads also wait on an empty stream
                await asyncio.sleep(0.0005 if i % 3 == 0 else 0)
        emitting = asyncio.ensure_future(emitter())
        if kind.control_for(0):
            controlled = asyncio.ensure_future(expected_of(kind, range(kind.many), controlled_batches))
        for _ in range(kind.many):
            got += [kind.key(e) for e in await read_batch(kind.read, kind, lambda: rng.uniform(0.0002, 0.002),
                                                          bound=bound)]
            polled[0] += 1
        await emitting
        want = await controlled if kind.control_for(0) else await expected_of(kind, range(kind.many))
        await kind.close()
        return got, want
    got, want = arun(asyncio.wait_for(go(), GUARD))
    assert first_difference(got, want) is None



async def done_read(kind):
    """A read, once its result has come (not taken yet)."""
    r = kind.read()
    loop = asyncio.get_running_loop()
    start = loop.time()
    while not r.done():
        assert loop.time() - start < QUIET, "the read never finished"
        await asyncio.sleep(0.001)
    return r


async def cancel_it(r):
    assert r.cancel() and r.cancelled()
    with pytest.raises(asyncio.CancelledError):
        await r


async def drop_it(r):
    pass  # the last reference goes with this call


async def collect_it(r):
    cycle = [r]
    cycle.append(cycle)
    del cycle, r
    gc.collect()


async def collect_it_elsewhere(r):
    cycle = [r]
    cycle.append(cycle)
    del cycle, r
    t = threading.Thread(target=gc.collect)  # the future goes on a thread that runs no loop
    t.start()
    t.join()


UNTAKEN = [pytest.param(Observability, id="observability"), pytest.param(Synthesis, id="synthesis"),
           pytest.param(SttLocal, id="stt_local"), pytest.param(Voice, id="voice")]


@pytest.mark.parametrize("make", UNTAKEN)
@pytest.mark.parametrize("lose", [cancel_it, drop_it, collect_it], ids=["cancelled", "dropped", "collected"])
def test_a_result_never_taken_goes_back_first_in_line(arun, env, make, lose):
    kind = make(env)

    async def go():
        await kind.open()
        for i in range(3):
            await kind.emit(i)
        await lose(await done_read(kind))
        await lose(await done_read(kind))  # given back, it is as untaken as before
        return [kind.key((await done_read(kind)).result()) for _ in range(3)]
    assert arun(asyncio.wait_for(go(), GUARD)) == [kind.expected(i)[0] for i in range(3)]


@pytest.mark.parametrize("lose", [cancel_it, drop_it, collect_it, collect_it_elsewhere],
                         ids=["cancelled", "dropped", "collected", "collected_elsewhere"])
def test_a_result_never_taken_goes_to_a_read_already_waiting(arun, env, lose):
    kind = Observability(env)

    async def go():
        await kind.open()
        await kind.emit(0)
        untaken = [await done_read(kind)]
        waiting = kind.read()
        await lose(untaken.pop())  # its only reference
        first = await asyncio.wait_for(waiting, QUIET)
        await kind.emit(1)
        return [kind.key(first), kind.key(await asyncio.wait_for(kind.read(), QUIET))]
    assert arun(asyncio.wait_for(go(), GUARD)) == ["t0", "t1"]


@pytest.mark.parametrize("make", UNTAKEN)
def test_a_result_taken_stays_delivered_and_one_passed_by_a_later_read_goes_to_that_read(arun, env, make):
    kind = make(env)

    async def go():
        await kind.open()
        for i in range(4):
            await kind.emit(i)
        taken = await done_read(kind)
        first = taken.result()
        assert not taken.cancel() and taken.result() is first
        a, b = kind.read(), kind.read()
        while not (a.done() and b.done()):
            await asyncio.sleep(0.001)
        await cancel_it(a)  # b had the event after a's: it gives a's now, and its own goes back
        rest = [(await done_read(kind)).result() for _ in range(2)]
        return [kind.key(e) for e in [first, await b] + rest]
    assert arun(asyncio.wait_for(go(), GUARD)) == [kind.expected(i)[0] for i in range(4)]

@pytest.mark.parametrize("make", KINDS)
def test_two_readers_lose_no_event_to_a_cancel_in_the_turn_a_read_finished(arun, env, make):
    """A reader cancelled in the loop turn its read finished (what a timeout running out then does),
    while another reader of the stream waits: the event it did not take goes to a reader that has
    none yet, not nowhere."""
    kind = make(env)

    async def go():
        await kind.open()
        kind.round(0)
        got = []

        async def reader(read):
            try:
                got.append(kind.key(await read))
            except asyncio.CancelledError:
                pass
        # the first read holds the stream's turn, so the two after it wait behind it
        head = asyncio.ensure_future(reader(kind.read()))
        cut = kind.read()
        cancelled = asyncio.ensure_future(reader(cut))
        if hasattr(cut, "add_done_callback"):
            cut.add_done_callback(lambda f: cancelled.cancel())
        waiting = asyncio.ensure_future(reader(kind.read()))
        if kind.settle:
            await asyncio.sleep(kind.settle)
        for i in range(kind.shared):
            await kind.emit(i)
        await asyncio.wait([head, cancelled, waiting], timeout=GUARD)
        want = await expected_of(kind, range(kind.shared))
        while len(got) < len(want):
            try:
                got.append(kind.key(await asyncio.wait_for(kind.read(), QUIET)))
            except asyncio.TimeoutError:
                break  # nothing more comes: one was lost
        await kind.close()
        return got, want
    got, want = arun(asyncio.wait_for(go(), GUARD))
    got, want = Counter(map(repr, got)), Counter(map(repr, want))
    assert (want - got, got - want) == (Counter(), Counter())  # (lost, extra)


@pytest.mark.parametrize("make", KINDS)
def test_reads_of_a_stream_holding_events_finish_at_the_call_in_call_order(arun, env, make):
    """Reads made at once of a stream that holds events: those that find their event there are done
    when the call returns, and every read gets the events in call order. Each round waits longer
    before it reads, until the events were there."""
    kind = make(env)

    async def go():
        await kind.open()
        got, want, at_call, pause = [], [], 0, 0.0
        for i in range(kind.trials):
            kind.round(i)
            await kind.emit(i)
            await asyncio.sleep(pause)
            batch = await expected_of(kind, [i])
            reads = [kind.read() for _ in batch]
            at_call += sum(r.done() for r in reads)
            got += [kind.key(await r) for r in reads]
            want += batch
            if at_call:
                break
            pause = min(0.5, 2 * pause or 0.005)
        await kind.close()
        return got, want, at_call
    got, want, at_call = arun(asyncio.wait_for(go(), GUARD))
    assert first_difference(got, want) is None
    assert at_call > 0, "no read of a stream holding events was done at the call"


async def held_events(kind, least=3):
    """Makes at least `least` events come and waits until the stream holds them: their keys."""
    kind.round(0)
    want, i = [], 0
    while len(want) < least:
        await kind.emit(i)
        want += await expected_of(kind, [i])
        i += 1
    await asyncio.sleep(0.2)  # the stream read has them too
    return want


async def cancel_first(reads):
    await cancel_it(reads.pop(0))


async def drop_first(reads):
    del reads[0]  # its only reference
    gc.collect()


@pytest.mark.parametrize("lose", [cancel_first, drop_first], ids=["cancelled", "dropped"])
@pytest.mark.parametrize("make", KINDS)
def test_the_first_of_two_reads_lost_untaken_leaves_the_reader_every_event_in_order(arun, env, make, lose):
    """Two reads called while the stream holds events, the first cancelled or dropped before it is
    awaited: its event is the one the second read gives, and every later one comes after it."""
    kind = make(env)

    async def go():
        await kind.open()
        want = await held_events(kind)
        reads = [kind.read(), kind.read()]
        await lose(reads)
        got = [kind.key(await asyncio.wait_for(reads.pop(), QUIET))]
        for _ in want[1:]:
            got.append(kind.key(await asyncio.wait_for(kind.read(), QUIET)))
        await kind.close()
        return got, want
    got, want = arun(asyncio.wait_for(go(), GUARD))
    assert first_difference(got, want) is None


@pytest.mark.parametrize("make", KINDS)
def test_an_event_given_back_skips_a_dropped_read_that_still_waits(arun, env, make):
    """A read dropped while it waits is nobody's: an event given back goes to the next read, at once,
    with no further event coming."""
    kind = make(env)

    async def go():
        await kind.open()
        kind.round(0)
        first = kind.read()  # waits: the stream is empty
        dropped = kind.read()
        del dropped
        gc.collect()
        await asyncio.sleep(0.01)
        await kind.emit(0)
        want = await expected_of(kind, [0])
        loop = asyncio.get_running_loop()
        start = loop.time()
        # (a read that is no future looks at the stream only when awaited: the event waits there)
        while hasattr(first, "add_done_callback") and not first.done():
            assert loop.time() - start < QUIET, "the first read never finished"
            await asyncio.sleep(0.001)
        await cancel_it(first)  # not taken: its event goes back
        gc.collect()
        got = []
        for _ in want:
            try:
                got.append(kind.key(await asyncio.wait_for(kind.read(), QUIET)))
            except asyncio.TimeoutError:
                got.append(f"nothing in {QUIET} s")
                break
        if kind.many > 1 and got == want:
            # what the dropped read's own engine read takes next goes back in its place too
            await kind.emit(1)
            more = await expected_of(kind, [1])
            want += more
            got += [kind.key(await asyncio.wait_for(kind.read(), QUIET)) for _ in more]
        await kind.close()
        return got, want
    got, want = arun(asyncio.wait_for(go(), GUARD))
    assert first_difference(got, want) is None


@pytest.mark.parametrize("readers", [1, 2])
def test_reader_tasks_sharing_a_channel_stream_get_every_event_once(arun, readers):
    """Inbound messages pushed in quick bursts to a harness with an echo target: the events of one
    `events()` stream, shared by reader tasks, are each read once, none skipped (a stream lets a
    reader fall only so far behind)."""
    messages = 250

    async def go():
        h = channel.ChannelHarness()
        prov = channel.InMemoryProvider("mem")
        await h.attach_memory(prov)
        await h.open_thread("mem", "u", cl.Callable.from_callable(lambda inp, ctx: inp["user"]))
        s = h.events()
        got = []

        async def reader():
            while (e := await s.recv()) is not None:
                got.append(json.dumps(e, sort_keys=True))
        tasks = [asyncio.ensure_future(reader()) for _ in range(readers)]
        await asyncio.sleep(0.01)
        for i in range(messages):
            prov.push_inbound("u", f"p{i}", f"m{i}")
            if i % 10 == 9:
                await asyncio.sleep(0.001)
        loop = asyncio.get_running_loop()
        seen, since = 0, loop.time()
        while len(got) < 4 * messages and loop.time() - since < QUIET:
            await asyncio.sleep(0.01)
            if len(got) != seen:
                seen, since = len(got), loop.time()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await h.shutdown()
        return got
    got = arun(asyncio.wait_for(go(), GUARD))
    repeated = [e for e, n in Counter(got).items() if n > 1]
    assert (len(set(got)), repeated) == (4 * messages, [])
