"""The dicts of harness events are made straight from the engine's events; they must be the ones
the JSON path makes: the same keys in the same order, the same values of the same types.

A json.loads that is not json's own sends every value through the text path, so each source is
read twice, by two subscribers: once as it is, once with json.loads wrapped, and the reprs
compared. The texts no source gives (not UTF-8) are checked on a record of the test seam."""

import asyncio
import json

import pytest

from nuvro_agents._native import agent_sdk, channel, coding_cli, context, sandbox, stt
from nuvro_agents._native import callable as cl
from nuvro_agents._native import stt_harness as sh


async def drain(stream, quiet=0.3):
    """Every event the stream holds, until it stays quiet."""
    out = []
    while True:
        try:
            e = await asyncio.wait_for(stream.recv(), quiet)
        except asyncio.TimeoutError:
            return out
        if e is None:
            return out
        out.append(e)


async def sandbox_events(_):
    client = sandbox.SandboxClient.local_default()
    streams = client.events(), client.events()
    await client.run({"language": "js", "code": "1"})
    box = await client.create(sandbox.SandboxProfile.PythonOnly)
    child = await box.fork()
    await child.destroy()
    await box.destroy()
    return streams


async def agent_sdk_events(_):
    h = agent_sdk.AgentSdkHarness.mock()
    streams = h.events(), h.events()
    await h.run("prompt")
    await h.run({"prompt": "again"})
    return streams


def shout(inp, ctx):
    return inp["user"].upper()


async def channel_events(_):
    h = channel.ChannelHarness()
    streams = h.events(), h.events()
    provider = channel.InMemoryProvider("mem")
    await h.attach_memory(provider)
    for peer in ("ann", "bob"):
        await h.open_thread("mem", peer, cl.Callable.from_callable(shout))
    probe = h.events()
    provider.push_inbound("ann", "p1", "hello")  # received, a turn, the answer sent
    provider.push_inbound("ann", "p1", "hello")  # a duplicate
    seen = set()
    while not {"message_received", "message_duplicate", "turn_completed"} <= seen:  # handled on the harness's task
        seen.add((await asyncio.wait_for(probe.recv(), 20))["kind"])
    return streams


async def coding_cli_events(tools):
    fake_tool, out_file, ws = tools
    out = b"".join([
        b'{"type":"system","subtype":"init","session_id":"s1","tools":["Read"],"mcp_servers":[]}\n',
        b'{"type":"stream_event","delta":{"text":"a"}}\n',
        b'{"type":"stream_event","delta":{"text":"\xff not UTF-8"}}\n',  # a note quoting the bytes
        b"{oops\n",
        b'{"type":"result","subtype":"success","result":"a","session_id":"s1",'
        b'"usage":{"input_tokens":3,"output_tokens":4},"total_cost_usd":0.5}\n',
    ])
    fake_tool("claude", stdout=out_file(out), stderr="careful\n")
    h = coding_cli.CodingCliHarness.local_default()
    streams = h.events(), h.events()
    await h.run_headless({"vendor": "claude", "prompt": "go", "workdir": str(ws)})
    return streams


async def speech_harness_events(_):
    audio = stt.audio_pcm([0.25] * 16000 * 2, 16000, 1)
    h = sh.SttHarness(sh.SttHarnessSpec("h", voice_mode="live", diarization="off"),
                      stt.mock_speech_to_text(text="hi there"), audio)
    streams = h.events(), h.events()
    await h.run()
    return streams


@pytest.mark.parametrize("source", [sandbox_events, agent_sdk_events, channel_events, coding_cli_events,
                                    speech_harness_events], ids=lambda f: f.__name__)
def test_direct_dicts_match_the_json_path(arun, monkeypatch, fake_tool, tmp_path, source):
    counter = iter(range(100))

    def out_file(data):
        p = tmp_path / f"out-{next(counter)}"
        p.write_bytes(data)
        return p
    ws = tmp_path / "ws"
    ws.mkdir()
    stock = json.loads

    async def go():
        direct, via_text = await source((fake_tool, out_file, ws))
        first = await drain(direct)
        monkeypatch.setattr(json, "loads", lambda s, *a, **k: stock(s, *a, **k))
        second = [await asyncio.wait_for(via_text.recv(), 20) for _ in first]
        monkeypatch.setattr(json, "loads", stock)
        return first, second
    first, second = arun(go)
    assert len({e["kind"] for e in first}) >= 3, first  # several kinds of event seen
    assert [repr(e) for e in first] == [repr(e) for e in second]


@pytest.mark.parametrize("text", [b"plain", "caf\u00e9 \u2603".encode(), b"bad \xff byte", b"\xc3", b""],
                         ids=["ascii", "utf8", "bad-byte", "cut-sequence", "empty"])
def test_a_record_is_the_dict_its_json_object_gives(text):
    # Every member kind, a key written twice, and texts that are not UTF-8 (the JSON path's
    # replacement characters, through the fallback).
    direct, via_json = context._test_record(text)
    assert repr(direct) == repr(via_json)
    assert direct["text"] == via_json["text"] != "first"
