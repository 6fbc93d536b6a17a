"""A loopback WebSocket server for tests (websockets): listens on 127.0.0.1:0, plain or TLS, records
each upgrade request and the frames it receives, and plays a script per connection (the last script
repeats). Used as an async context manager:

    async with LoopbackWs() as srv:
        srv.script(Script([Step.text('{"type":"Results"}'), Step.await_frames(2), Step.close()]))
        ... srv.url("/v1/listen") ... srv.connections[0].frames

`tls` and `certs` are as for LoopbackHttp (the native seam `stt._test_certs()` gives `certs`).
A recorded close frame without a code has code 1005."""

import asyncio
import dataclasses
import http
import os
import ssl
import tempfile

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed
from websockets.frames import Opcode


@dataclasses.dataclass
class Step:
    kind: str                      # "text", "binary", "ping", "close", "await", "await_text", "sleep", "stall", "echo", "raw"
    data: bytes | str = b""
    code: int = 1000               # close
    count: int = 1                 # await: data messages to wait for
    pause: float = 0.0             # sleep, seconds

    @staticmethod
    def text(s):
        return Step("text", s)

    @staticmethod
    def binary(b):
        return Step("binary", b)

    @staticmethod
    def ping():
        return Step("ping")

    @staticmethod
    def close(code=1000):
        return Step("close", code=code)

    @staticmethod
    def await_frames(n):
        return Step("await", count=n)

    @staticmethod
    def await_text(text):
        """Read until a text message equal to `text` has come."""
        return Step("await_text", text)

    @staticmethod
    def sleep(seconds):
        return Step("sleep", pause=seconds)

    @staticmethod
    def stall():
        return Step("stall")

    @staticmethod
    def echo():
        """Echo every message until the peer closes."""
        return Step("echo")

    @staticmethod
    def raw(b):
        """These bytes as they are, outside any frame the server builds (frames it would never send);
        from then on the server reads nothing, so it neither answers a close frame nor sees the peer go."""
        return Step("raw", b)


@dataclasses.dataclass
class Script:
    steps: list = dataclasses.field(default_factory=lambda: [Step.echo()])
    refuse: int | None = None      # answer the upgrade with this HTTP status instead
    silent: bool = False           # accept TCP and never answer the upgrade


@dataclasses.dataclass
class Frame:
    kind: str                      # "text", "binary", "ping", "pong", "close"
    data: bytes = b""
    close_code: int = 0


@dataclasses.dataclass
class Recorded:
    target: str = ""
    headers: list = dataclasses.field(default_factory=list)  # (name, value) in order, names as sent
    frames: list = dataclasses.field(default_factory=list)


class LoopbackWs:
    def __init__(self, tls=None, certs=None):
        self.tls = tls
        self.certs = certs
        self.connections: list[Recorded] = []
        self._scripts = [Script()]
        self._next = 0
        self._server = None
        self._by_conn = {}
        self.port = 0

    def script(self, *scripts):
        self._scripts = list(scripts)

    def url(self, path="/"):
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}{path}"

    def _take_script(self):
        s = self._scripts[min(self._next, len(self._scripts) - 1)]
        self._next += 1
        return s

    def _record(self, conn, frame):
        self._by_conn[id(conn)].frames.append(frame)

    async def _process_request(self, conn, request):
        rec = Recorded(request.path, list(request.headers.raw_items()))
        self.connections.append(rec)
        self._by_conn[id(conn)] = rec
        script = self._take_script()
        conn.nuvro_script = script
        if script.silent:
            await asyncio.sleep(3600)
        if script.refuse is not None:
            return conn.respond(http.HTTPStatus(script.refuse), "refused\n")
        return None

    def _watch_frames(self, conn):
        # Frames are recorded as they arrive, in order, whatever the script is doing.
        proto = conn.protocol
        orig = proto.recv_frame

        partial = []  # a fragmented message's kind and pieces so far

        def recv_frame(frame):
            if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
                partial[:] = ["text" if frame.opcode == Opcode.TEXT else "binary", bytes(frame.data)]
            elif frame.opcode == Opcode.CONT and partial:
                partial.append(bytes(frame.data))
            if frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT) and frame.fin and partial:
                self._record(conn, Frame(partial[0], b"".join(partial[1:])))
                partial.clear()
            elif frame.opcode == Opcode.PING:
                self._record(conn, Frame("ping", bytes(frame.data)))
            elif frame.opcode == Opcode.PONG:
                self._record(conn, Frame("pong", bytes(frame.data)))
            elif frame.opcode == Opcode.CLOSE:
                code = int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else 1005
                self._record(conn, Frame("close", close_code=code))
            return orig(frame)

        proto.recv_frame = recv_frame

    async def _read_one(self, conn, echo=False):
        try:
            msg = await conn.recv()
        except ConnectionClosed:
            return False
        if echo:
            await conn.send(msg)
        return True

    async def _handle(self, conn):
        self._watch_frames(conn)
        try:
            for step in conn.nuvro_script.steps:
                if step.kind in ("text", "binary"):
                    await conn.send(step.data)
                elif step.kind == "ping":
                    await conn.ping()
                elif step.kind == "close":
                    await conn.close(step.code)
                    return
                elif step.kind == "await":
                    for _ in range(step.count):
                        if not await self._read_one(conn):
                            return
                elif step.kind == "await_text":
                    while await conn.recv() != step.data:
                        pass
                elif step.kind == "sleep":
                    await asyncio.sleep(step.pause)
                elif step.kind == "stall":
                    await self._closing.wait()  # until the server itself closes
                    return
                elif step.kind == "raw":
                    conn.transport.write(step.data)
                    conn.transport.pause_reading()
                elif step.kind == "echo":
                    while await self._read_one(conn, echo=True):
                        pass
                    return
            # After the script: record what else arrives until the peer closes.
            while await self._read_one(conn):
                pass
        except ConnectionClosed:
            pass

    def _ssl_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            with open(cert, "w") as f:
                f.write(self.certs[f"{self.tls}_cert"])
            with open(key, "w") as f:
                f.write(self.certs[f"{self.tls}_key"])
            ctx.load_cert_chain(cert, key)
        return ctx

    async def __aenter__(self):
        self._closing = asyncio.Event()
        self._server = await serve(self._handle, "127.0.0.1", 0, process_request=self._process_request,
                                   ssl=self._ssl_context() if self.tls else None, max_size=1 << 30,
                                   ping_interval=None, open_timeout=None)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self._closing.set()
        self._server.close(close_connections=False)
        for conn in list(self._server.connections):
            conn.transport.abort()
        await self._server.wait_closed()
