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
