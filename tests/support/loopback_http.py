"""A loopback HTTP server for tests (aiohttp): listens on 127.0.0.1:0, plain or TLS, records every
request and answers each path by its script. Used as an async context manager:

    async with LoopbackHttp() as srv:
        srv.route("/v1/listen", Reply(status=200, body=b'{"ok": true}'))
        ... srv.url("/v1/listen") ... srv.requests[0].headers["user-agent"]

`tls` is None, "good", "wrong_name" or "expired"; `certs` then holds PEM texts under "ca",
"<tls>_cert" and "<tls>_key" (the native test seam `stt._test_certs()` gives such a dict)."""

import asyncio
import dataclasses
import os
import ssl
import tempfile

from aiohttp import web


@dataclasses.dataclass
class Reply:
    status: int = 200
    headers: dict = dataclasses.field(default_factory=dict)
    body: bytes = b""
    chunks: list | None = None      # sent with chunked transfer coding, one chunk per piece
    delay: float = 0.0              # seconds before the status line
    chunk_delay: float = 0.0        # seconds before each chunk
    stop_after: int | None = None   # close after this many bytes of the answer
    silence: bool = False           # never answer


@dataclasses.dataclass
class Recorded:
    method: str
    target: str
    headers: dict   # lower-case names; the last value of a repeated name
    body: bytes


class LoopbackHttp:
    def __init__(self, tls=None, certs=None):
        self.tls = tls
        self.certs = certs
        self.requests: list[Recorded] = []
        self._routes: dict[str, list[Reply]] = {}
        self._served: dict[str, int] = {}
        self._runner = None
        self.port = 0

    def route(self, path, *replies):
        """Replies for `path` in turn; the last repeats."""
        self._routes[path] = list(replies)
        self._served[path] = 0

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def _next(self, path):
        replies = self._routes.get(path)
        if not replies:
            return Reply(status=404, body=b"no route")
        i = min(self._served[path], len(replies) - 1)
        self._served[path] += 1
        return replies[i]

    async def _handle(self, request):
        body = await request.read()
        self.requests.append(Recorded(request.method, request.raw_path,
                                      {k.lower(): v for k, v in request.headers.items()}, body))
        r = self._next(request.path)
        if r.silence:
            await asyncio.sleep(3600)
        if r.delay:
            await asyncio.sleep(r.delay)
        if r.stop_after is not None:
            head = f"HTTP/1.1 {r.status} X\r\ncontent-length: {len(r.body)}\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in r.headers.items()) + "\r\n"
            request.transport.write((head.encode() + r.body)[: r.stop_after])
            request.transport.close()
            await asyncio.sleep(0.05)
            raise ConnectionResetError
        if r.chunks is not None:
            resp = web.StreamResponse(status=r.status, headers=r.headers)
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            for c in r.chunks:
                if r.chunk_delay:
                    await asyncio.sleep(r.chunk_delay)
                await resp.write(c)
            await resp.write_eof()
            return resp
        return web.Response(status=r.status, headers=r.headers, body=r.body)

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
        server = web.Server(self._handle)
        self._runner = web.ServerRunner(server, handle_signals=False, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self._ssl_context() if self.tls else None)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        await self._runner.cleanup()
