"""A subscriber that falls more than its stream's capacity behind loses the oldest events, as
before, and the log says so: one warning for the time it fell behind, naming the stream kind and
how many events it lost. Run in a fresh interpreter, whose standard error is the log."""

import re

import pytest

# Each kind: how to open a source (`h`, then `prepare()`), make one batch of events (`emit(i)`) and
# subscribe (`events()`); `per` events a batch, `capacity` the stream's own.
SANDBOX = dict(stream="SandboxEventStream", capacity=256, per="4", setup="""
from nuvro_agents._native import sandbox
h = sandbox.SandboxClient.local_default()
async def emit(i):
    await h.run({"language": "js", "code": f"{i}"})
""")

CHANNEL = dict(stream="ChannelEventStream", capacity=512, per="1", setup="""
from nuvro_agents._native import channel
from nuvro_agents._native import callable as cl
h = channel.ChannelHarness()
target = cl.Callable.from_callable(lambda inp, ctx: inp["user"])
async def prepare():
    await h.attach_memory(channel.InMemoryProvider("mem"))
async def emit(i):
    await h.open_thread("mem", f"peer{i}", target)
""")

AGENT_SDK = dict(stream="AgentSdkEventStream", capacity=512, per="await batch_size()", setup="""
from nuvro_agents._native import agent_sdk
h = agent_sdk.AgentSdkHarness.mock()
async def emit(i):
    await h.run(f"prompt {i}")
async def batch_size():
    probe = h.events()
    await emit(-1)
    n = 1
    while (await probe.recv())["kind"] != "run_finished":
        n += 1
    return n
""")

CODING_CLI = dict(stream="CodingCliEventStream", capacity=512, per="22", setup="""
from nuvro_agents._native import coding_cli
h = coding_cli.CodingCliHarness.local_default()
async def emit(i):
    await h.run_headless({"vendor": "codex", "prompt": "go", "workdir": WORK})
""")

SCRIPT = """
import asyncio
async def prepare():
    pass
{setup}
async def main():
    await prepare()
    per = {per}
    lagging = h.events()
    batches = {capacity} // per + 3
    for i in range(batches):
        await emit(i)
    first = await asyncio.wait_for(lagging.recv(), 10)  # the oldest kept: the read goes on
    assert first is not None
    print("total", batches * per)
asyncio.run(main())
"""

WARNING = re.compile(r"WARN (\S+): a subscriber fell behind: its oldest events were skipped "
                     r"stream=(.+) skipped=(\d+) capacity=(\d+)")


@pytest.mark.parametrize("kind", [SANDBOX, CHANNEL, AGENT_SDK, CODING_CLI],
                         ids=["sandbox", "channel", "agent_sdk", "coding_cli"])
def test_a_subscriber_that_fell_behind_is_logged_once_with_what_it_lost(run_fresh, fake_tool, tmp_path,
                                                                         monkeypatch, kind):
    out = tmp_path / "out"
    out.write_text("".join(f"l{i}\n" for i in range(20)))  # a run: started, 20 lines, finished
    fake_tool("codex", stdout=out)
    monkeypatch.setenv("NUVRO_LOG", "warn")
    setup = kind["setup"].replace("WORK", repr(str(tmp_path)))
    r = run_fresh(SCRIPT.format(setup=setup, per=kind["per"], capacity=kind["capacity"]))
    total = int(r.stdout.split()[-1])
    warned = [m.groups()[1:] for m in WARNING.finditer(r.stderr)]
    assert warned == [(kind["stream"], str(total - kind["capacity"]), str(kind["capacity"]))], r.stderr
