"""A forked child (multiprocessing's fork start method) uses the module after its parent did: the
runtimes the parent started have no threads in the child, so the child must get fresh ones."""

import pytest

# Each script runs in a fresh interpreter: the parent makes the call once, then a forked child (a
# pool worker, and a grandchild forked by it) makes it again; a child that hangs fails the bounded
# wait instead of the test run.
PRELUDE = """
import asyncio, multiprocessing as mp, os, sys, time, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)  # forking with threads, 3.12+
import nuvro_agents._native as n
cb = n.callable
timed = cb.with_timeout_(cb.Callable.from_callable(lambda x, ctx: x + 1), 10000)

def settle():
    # The threads that served the call go idle before a fork: the sanitizer build's allocator,
    # unlike the C library's, is not made safe for a fork that comes while another thread
    # allocates, and a child forked then can wait for its lock for ever.
    time.sleep(0.5)

def in_grandchild(fn):
    r, w = os.pipe()
    settle()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, repr(fn()).encode())
        os._exit(0)
    os.close(w)
    out = b""
    while chunk := os.read(r, 1024):
        out += chunk
    os.waitpid(pid, 0)
    return out.decode()

def child():
    return work(), in_grandchild(work)
"""

RUN = """
print(repr(work()))
settle()
with mp.get_context("fork").Pool(1) as pool:
    try:
        print(repr(pool.apply_async(child).get(timeout=60)))
    except mp.TimeoutError:
        print("child timed out")
    pool.terminate()
"""

CASES = {
    "call_sync": ("", "def work():\n    return timed.call_sync(1)\n", "2"),
    "awaited call": ("", "async def call():\n    return await timed.call(2)\n\ndef work():\n    return asyncio.run(call())\n", "3"),
    "host runtime": (
        """
import pathlib, tempfile
root = pathlib.Path(tempfile.mkdtemp())
(root / "agents" / "bot").mkdir(parents=True)
(root / "agents" / "bot" / "agent.yaml").write_text("model: m1\\n")
""",
        """
def work():
    rt = n.host.HostRuntime.start(n.host.HostConfig.load(str(root)))
    try:
        return rt.spawn_agent("bot").identify().model
    finally:
        rt.shutdown()
""",
        "'m1'",
    ),
}


@pytest.mark.parametrize("setup,work,value", CASES.values(), ids=CASES.keys())
def test_a_forked_child_gets_fresh_runtimes(run_fresh, setup, work, value):
    out = run_fresh(PRELUDE + setup + work + RUN, timeout=180).stdout.splitlines()
    assert out == [value, repr((eval(value), value))]


# The agents of a host runtime started in the parent run on the parent's threads: in a child, what
# is asked of them fails at once (the agent cannot answer there) instead of waiting for ever, and a
# runtime started in the child serves the same agent.
PARENT_HOST = """
import os, pathlib, signal, tempfile, time, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import nuvro_agents._native as n
root = pathlib.Path(tempfile.mkdtemp())
(root / "agents" / "bot").mkdir(parents=True)
(root / "agents" / "bot" / "agent.yaml").write_text("model: m1\\n")
rt = n.host.HostRuntime.start(n.host.HostConfig.load(str(root)))
bot = rt.spawn_agent("bot")
print(bot.identify().model, flush=True)
# The parent's threads go idle first: the sanitizer build's allocator, unlike the C library's, is
# not made safe for a fork that comes while another thread allocates.
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    for name, ask in [("identify", lambda: bot.identify()), ("status", lambda: bot.status()),
                      ("preview", lambda: bot.preview("hi")), ("spawn again", lambda: rt.spawn_agent("bot").identify())]:
        try:
            ask()
            print(name, "answered", flush=True)
        except RuntimeError as e:
            print(name, str(e), flush=True)
    mine = n.host.HostRuntime.start(n.host.HostConfig.load(str(root)))
    print(mine.spawn_agent("bot").identify().model, flush=True)
    mine.shutdown()
    rt.shutdown()
    os._exit(0)
_, status = os.waitpid(pid, 0)
print(bot.status().model, status, flush=True)
rt.shutdown()
"""


def test_a_parent_host_runtimes_agents_fail_in_a_child_instead_of_hanging(run_fresh):
    out = run_fresh(PARENT_HOST, timeout=120).stdout.splitlines()
    dropped = "actor system error: agent bot dropped before reply"
    assert out == ["m1", f"identify {dropped}", f"status {dropped}", f"preview {dropped}",
                   f"spawn again {dropped}", "m1", "m1 0"]


# Streams and sessions the parent made and used, then used in a forked child. A call either does
# its work there or fails at once; none waits for threads of the parent that the child lacks. The
# parent's own use goes on after the child.
PARENT_STREAMS = """
import asyncio, base64, gc, hashlib, os, signal, sys, time, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
from nuvro_agents._native import agent_sdk, channel, sandbox, stt, tts, voice
from nuvro_agents._native import callable as cl, observability as o

async def serve(r, w):  # a live service that accepts the upgrade and then only reads
    head = await r.readuntil(b"\\r\\n\\r\\n")
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\\r\\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    w.write(b"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
            b"Sec-WebSocket-Accept: " + acc + b"\\r\\n\\r\\n")
    try:
        while await r.read(65536):
            pass
    except BaseException:  # the parent ends with the connection still open
        pass

READ = EMIT = None

def moves(read, emit):  # the stream's read, and what makes an event come to it (None: nothing)
    global READ, EMIT
    READ, EMIT = read, emit

async def read_in_flight():  # reads what the stream holds until a read waits, left in flight
    for _ in range(200):
        r = asyncio.ensure_future(READ())
        done, _ = await asyncio.wait([r], timeout=0.5)
        if not done:
            return r
        if r.exception() is not None:
            return None  # the stream has ended
        r.result()  # taken: a result left untaken would go back to the stream
    return None

def on(setting, path):
    os.environ[setting] = f"ws://127.0.0.1:{PORT}{path}"

async def speech(engine, live=False):
    s = await engine.open_stream()
    await s.push_audio(b"x")
    ev = s.events()
    moves(ev.__anext__, None if live else lambda: s.push_audio(b"z"))
    return [("push", lambda: s.push_audio(b"y")), ("read", ev.__anext__), ("new reader", s.events().__anext__),
            ("capabilities", s.capabilities), ("voice session", lambda: voice.VoiceSession.open(s, voice.VoiceMode.live())),
            ("finish", s.finish), ("close", s.close), ("close again", s.close)]

async def stt_mock():
    return await speech(stt.mock_speech_to_text("done"))

async def stt_live():
    on("NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL", "/v1/listen")
    return await speech(stt.stt_deepgram("k"), live=True)

async def realtime(s, live=False):
    await s.push_text("a")
    ev = s.events()
    moves(ev.__anext__, None if live else lambda: s.push_text("c"))
    return [("push", lambda: s.push_text("b")), ("push audio", lambda: s.push_audio(b"y")),
            ("commit", s.commit_input), ("interrupt", s.interrupt), ("read", ev.__anext__),
            ("new reader", s.events().__anext__), ("close", s.close), ("close again", s.close)]

async def realtime_mock():
    return await realtime(await tts._test_engine({"events": {"push_text": ["echo", "done"]}}).open_realtime())

async def realtime_live():
    on("NUVRO_AGENTS_OPENAI_REALTIME_BASE_URL", "/v1/realtime")
    return await realtime(await tts.tts_openai_realtime("k", voice="v").open_realtime(), live=True)

async def synthesis():
    engine = tts._test_engine({"chunks": ["c0", "c1", "c2"]})
    st = await engine.synthesize_stream(tts.tts_request("abc", tts.voice_library("alpha")))
    ev = st.events()
    await ev.__anext__()
    moves(ev.__anext__, None)
    return [("read", ev.__anext__), ("new reader", st.events().__anext__), ("close", st.close)]

async def voice_session():
    s = await stt.mock_speech_to_text("all done").open_stream()
    await s.push_audio(b"x")
    await s.push_audio(b"x")
    v = voice.VoiceSession.open(s, voice.VoiceMode.live())
    ev = v.events()
    await ev.__anext__()
    moves(ev.__anext__, None)  # the session took the speech stream: nothing more comes
    return [("read", ev.__anext__), ("close", v.close)]

async def conversation():
    c = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    ev = c.events()
    await c.push_text("a")
    await ev.__anext__()
    moves(ev.__anext__, lambda: c.push_text("c"))
    return [("push", lambda: c.push_text("b")), ("read", ev.__anext__)]

async def bus():
    b = o.EventBus()
    st = b.stream()
    b.emit_tool_invoked("t0", 0, 0, True)
    await st.__anext__()
    async def emit_and_read():
        b.emit_tool_invoked("t1", 0, 0, True)
        return await st.__anext__()
    moves(st.__anext__, lambda: b.emit_tool_invoked("t2", 0, 0, True))
    return [("emit and read", emit_and_read)]

async def channel_harness():
    h = channel.ChannelHarness()
    await h.attach_memory(channel.InMemoryProvider("mem"))
    ev = h.events()
    target = cl.Callable.from_callable(lambda inp, ctx: inp["user"].upper())
    await h.open_thread("mem", "p0", target)
    await ev.recv()
    moves(ev.recv, lambda: h.open_thread("mem", "p2", target))
    return [("open thread", lambda: h.open_thread("mem", "p1", target)), ("read", ev.recv)]

async def agent_sdk_harness():
    h = agent_sdk.AgentSdkHarness.mock()
    ev = h.events()
    await h.run("a")
    await ev.recv()
    moves(ev.recv, lambda: h.run("c"))
    return [("run", lambda: h.run("b")), ("read", ev.recv)]

async def sandbox_client():
    c = sandbox.SandboxClient.local_default()
    ev = c.events()
    await c.run({"language": "js", "code": "1"})
    await ev.recv()
    moves(ev.recv, lambda: c.run({"language": "js", "code": "3"}))
    return [("run", lambda: c.run({"language": "js", "code": "2"})), ("read", ev.recv)]

async def outcome(call):
    try:
        r = call()
        if hasattr(r, "__await__"):
            r = await asyncio.wait_for(r, 15)
        return "None" if r is None else "answered"
    except asyncio.TimeoutError:
        return "hung"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

async def use(calls):
    return [f"{name}: {await outcome(call)}" for name, call in calls]

async def main(kind, in_flight=None):
    global PORT
    srv = await asyncio.start_server(serve, "127.0.0.1", 0)
    PORT = srv.sockets[0].getsockname()[1]
    calls = await globals()[kind]()
    box = [await read_in_flight()] if in_flight else []
    # The parent's threads go idle first: the sanitizer build's allocator, unlike the C library's,
    # is not made safe for a fork that comes while another thread allocates.
    await asyncio.sleep(0.5)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(100)
        os.close(r)
        if in_flight == "dropped":
            box.clear()
            gc.collect()
        os.write(w, "\\n".join(asyncio.run(use(calls))).encode())
        os._exit(0)
    os.close(w)
    out = b""
    while chunk := await asyncio.get_running_loop().run_in_executor(None, os.read, r, 1024):
        out += chunk
    os.waitpid(pid, 0)
    print(out.decode())
    if not in_flight:
        print("parent", (await use(calls[:1]))[0])
    elif box[0] is not None and EMIT:
        await outcome(EMIT)
        print("parent", await outcome(lambda: box[0]))
    else:
        if box[0] is not None:
            box[0].cancel()
        print("parent: nothing comes")
    srv.close()
"""

def refused(calls, text):
    return [f"{c}: None" if c.startswith("close") else f"{c}: RuntimeError: {text}" for c in calls]


SPEECH = ["push", "read", "new reader", "capabilities", "voice session", "finish", "close", "close again"]
REALTIME = ["push", "push audio", "commit", "interrupt", "read", "new reader", "close", "close again"]

# What each call gives in the child; the parent's first call, after the child, gives what it gave
# before the fork.
FORKED = {
    "stt_mock": (refused(SPEECH, "speech stream opened before fork"), "push: None"),
    "stt_live": (refused(SPEECH, "speech stream opened before fork"), "push: None"),
    "realtime_mock": (refused(REALTIME, "realtime session opened before fork"), "push: None"),
    "realtime_live": (refused(REALTIME, "realtime session opened before fork"), "push: None"),
    "synthesis": (refused(["read", "new reader", "close"], "synthesis stream opened before fork"), "read: answered"),
    "voice_session": (["read: answered", "close: None"], "read: answered"),
    "conversation": (["push: None", "read: answered"], "push: None"),
    "bus": (["emit and read: answered"], "emit and read: answered"),
    "channel_harness": (["open thread: answered", "read: answered"], "open thread: answered"),
    "agent_sdk_harness": (["run: answered", "read: answered"], "run: answered"),
    "sandbox_client": (["run: answered", "read: answered"], "run: answered"),
}


@pytest.mark.parametrize("kind", FORKED)
def test_streams_and_sessions_of_the_parent_answer_in_a_child(run_fresh, kind):
    in_child, in_parent = FORKED[kind]
    out = run_fresh(PARENT_STREAMS + f"\nasyncio.run(main({kind!r}))\n", timeout=120).stdout.splitlines()
    assert out == in_child + [f"parent {in_parent}"]


# The same streams with a read of the parent waiting at the fork, its future kept or dropped in the
# child: the child's own reads do not wait for it (its thread is not there). A read in the child
# of a stream fed on the parent's threads, finding nothing there, is refused at once. The parent's
# read gets the event the parent makes next (where something makes one).
IN_FLIGHT = {kind: in_child + ["parent answered"] for kind, (in_child, _) in FORKED.items()}
for kind in ("stt_live", "realtime_live", "synthesis"):  # nothing comes to the parent's read
    IN_FLIGHT[kind][-1] = "parent: nothing comes"
IN_FLIGHT["voice_session"] = ["read: RuntimeError: speech stream opened before fork", "close: None",
                              "parent: nothing comes"]
IN_FLIGHT["conversation"] = ["push: None", "read: RuntimeError: conversation event stream opened before fork",
                             "parent answered"]


@pytest.mark.parametrize("future", ["kept", "dropped"])
@pytest.mark.parametrize("kind", IN_FLIGHT)
def test_a_read_in_flight_at_the_fork_holds_up_no_read_of_the_child(run_fresh, kind, future):
    out = run_fresh(PARENT_STREAMS + f"\nasyncio.run(main({kind!r}, {future!r}))\n", timeout=120).stdout.splitlines()
    assert out == IN_FLIGHT[kind]
