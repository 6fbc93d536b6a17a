"""The remote engines' HTTP client against the aiohttp loopback server (tests/support)."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_http import LoopbackHttp, Reply  # noqa: E402

from nuvro_agents._native import stt  # noqa: E402

CERTS = stt._test_certs()


def fetch(method, url, headers=(), body=b"", roots=CERTS["ca"], read_timeout=None):
    return stt._test_http_fetch(method, url, list(headers), body, roots, read_timeout)


@pytest.mark.asyncio
async def test_request_reaches_the_server_as_sent():
    async with LoopbackHttp() as srv:
        srv.route("/v1/audio", Reply(status=201, headers={"Content-Type": "application/json"}, body=b'{"ok":1}'))
        status, headers, body = await fetch("POST", srv.url("/v1/audio?x=1"), ["Authorization:Bearer k"], b"a" * 4096)
        assert (status, body) == (201, b'{"ok":1}')
        assert ("content-type", "application/json") in headers
        (req,) = srv.requests
        assert (req.method, req.target, req.body) == ("POST", "/v1/audio?x=1", b"a" * 4096)
        assert req.headers["user-agent"] == "nuvro-agents-stt/0.21.0"
        assert req.headers["authorization"] == "Bearer k"


@pytest.mark.asyncio
async def test_streamed_answer_and_unfollowed_redirect():
    async with LoopbackHttp() as srv, LoopbackHttp() as other:
        srv.route("/chunks", Reply(chunks=[b"one,", b"two,", b"x" * 100000]))
        srv.route("/moved", Reply(status=302, headers={"Location": other.url("/elsewhere")}))
        _, _, body = await fetch("GET", srv.url("/chunks"))
        assert body == b"one,two," + b"x" * 100000
        status, headers, _ = await fetch("GET", srv.url("/moved"))
        assert status == 302 and ("location", other.url("/elsewhere")) in headers
        assert other.requests == []


@pytest.mark.asyncio
async def test_tls_peer_checked():
    async with LoopbackHttp("good", CERTS) as good, LoopbackHttp("wrong_name", CERTS) as wrong:
        good.route("/", Reply(body=b"secure"))
        assert (await fetch("GET", good.url("/")))[2] == b"secure"
        for url, roots in ((wrong.url("/"), CERTS["ca"]), (good.url("/"), None)):
            with pytest.raises(RuntimeError, match="^TLS handshake: "):
                await fetch("GET", url, roots=roots)
        assert wrong.requests == []


HANDSHAKE_FAILED = "TLS handshake: certificate verify failed (SSL routines): "


@pytest.mark.asyncio
@pytest.mark.parametrize("tls, host, roots, reason", [
    ("good", "127.0.0.1", "built-in", "unable to get local issuer certificate"),
    ("wrong_name", "127.0.0.1", "test CA", "IP address mismatch"),
    ("wrong_name", "localhost", "test CA", "hostname mismatch"),
    ("expired", "127.0.0.1", "test CA", "certificate has expired"),
])
async def test_failed_certificate_check_says_why(tls, host, roots, reason):
    async with LoopbackHttp(tls, CERTS) as srv:
        srv.route("/", Reply(body=b"secure"))
        with pytest.raises(RuntimeError) as e:
            await fetch("GET", f"https://{host}:{srv.port}/", roots=CERTS["ca"] if roots == "test CA" else None)
        assert str(e.value) == HANDSHAKE_FAILED + reason
        assert srv.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize("reply, headers, read_timeout, error", [
    (Reply(body=b"x" * 100, stop_after=70), (), None, "connection closed before the end of the body"),
    (Reply(silence=True), (), 1, "read timed out after 1 s"),
    (Reply(), ("Authorization:Bearer k\r\nX-Evil: 1",), None, "invalid value in header authorization"),
])
async def test_failures_are_named(reply, headers, read_timeout, error):
    async with LoopbackHttp() as srv:
        srv.route("/p", reply)
        with pytest.raises(RuntimeError) as e:
            await fetch("GET", srv.url("/p?key=sk-123"), headers, read_timeout=read_timeout)
        assert str(e.value) == error
        assert "sk-123" not in str(e.value)


@pytest.mark.asyncio
async def test_plain_http_only_to_loopback():
    with pytest.raises(RuntimeError, match="^plain http is allowed only to a loopback host$"):
        await fetch("GET", "http://example.com/")
    # Read as 127.0.0.1 by the URL parser, this host must not reach it.
    with pytest.raises(RuntimeError, match="^invalid host$"):
        await fetch("GET", "http://127.0.0.1.example.invalid/v1/")
