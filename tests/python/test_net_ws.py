"""The pytest loopback WebSocket server (tests/support) records and scripts what the live engines'
tests rely on."""

import pathlib
import sys

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_ws import LoopbackWs, Script, Step  # noqa: E402


@pytest.mark.asyncio
async def test_request_frames_and_close_code_are_recorded():
    async with LoopbackWs() as srv:
        srv.script(Script([Step.text("hello"), Step.binary(b"\x00\x01"), Step.await_frames(3)]))
        async with connect(srv.url("/v1/listen?model=x"), additional_headers={"Authorization": "Token k"}) as ws:
            assert await ws.recv() == "hello"
            assert await ws.recv() == b"\x00\x01"
            await ws.send(b"pcm")
            await ws.send([b"frag", b"mented"])  # one message in two frames
            await ws.send('{"type":"CloseStream"}')
            pong = await ws.ping(b"p")
            await pong
            await ws.close(1001)
        (rec,) = srv.connections
        assert rec.target == "/v1/listen?model=x"
        assert ("Authorization", "Token k") in rec.headers
        got = [(f.kind, f.data, f.close_code) for f in rec.frames]
        assert got == [("binary", b"pcm", 0), ("binary", b"fragmented", 0), ("text", b'{"type":"CloseStream"}', 0), ("ping", b"p", 0),
                       ("close", b"", 1001)]


@pytest.mark.asyncio
async def test_scripts_per_connection_refusal_and_server_close():
    async with LoopbackWs() as srv:
        srv.script(Script(refuse=401), Script([Step.close(4000)]), Script([Step.echo()]))
        with pytest.raises(InvalidStatus) as e:
            async with connect(srv.url()):
                pass
        assert e.value.response.status_code == 401
        async with connect(srv.url()) as ws:
            await ws.wait_closed()
            assert ws.close_code == 4000
        for _ in range(2):  # the last script repeats
            async with connect(srv.url()) as ws:
                await ws.send("again")
                assert await ws.recv() == "again"
        assert len(srv.connections) == 4
