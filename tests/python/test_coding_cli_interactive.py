"""Interactive coding-tool sessions: a real tmux on a private server, fake tools first on PATH,
and the InteractiveSession handle."""
import asyncio
import os
import random
import re
import shutil
import subprocess

import pytest

from nuvro_agents._native import coding_cli

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

Harness = coding_cli.CodingCliHarness
Session = coding_cli.InteractiveSession


@pytest.fixture
def tmux_server(tmp_path_factory, monkeypatch):
    folder = tmp_path_factory.mktemp("tmux")
    monkeypatch.setenv("TMUX_TMPDIR", str(folder))
    monkeypatch.delenv("TMUX", raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    yield folder
    subprocess.run(["tmux", "kill-server"], env={**os.environ, "TMUX_TMPDIR": str(folder)},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def script_tool(tmp_path_factory, monkeypatch):
    """script_tool(name, body): a shell script `name` first on PATH."""
    bindir = tmp_path_factory.mktemp("tools")
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")

    def install(name, body):
        p = bindir / name
        p.write_text("#!/bin/sh\n" + body + "\n")
        p.chmod(0o700)
        return p
    return install


@pytest.fixture
def ws(tmp_path):
    w = tmp_path / "ws"
    w.mkdir()
    return w


def request(ws, vendor="claude", **more):
    return {"vendor": vendor, "prompt": "p", "workdir": str(ws), "mode": "interactive", **more}


async def read_until(session, pattern, timeout=10):
    """Reads chunks until their text so far matches `pattern`."""
    text = b""
    async def loop():
        nonlocal text
        while not re.search(pattern, text):
            chunk = await session.read()
            assert chunk is not None, f"exited before {pattern!r}: {text!r}"
            assert isinstance(chunk, bytes)
            text += chunk
    await asyncio.wait_for(loop(), timeout)
    return text


def test_the_class_has_no_constructor_and_the_harness_its_interactive_methods():
    with pytest.raises(TypeError, match="^No constructor defined for InteractiveSession$"):
        Session()
    assert Harness.start_interactive.__text_signature__ == "($self, request)"
    assert Harness.stop_session.__doc__ == "Stop an interactive session by id."
    assert Session.read.__doc__ == "Await the next PTY chunk as `bytes`, or `None` once exited."
    assert Harness.local_default().sessions() == []


def test_a_session_types_reads_lists_and_stops(arun, tmux_server, script_tool, ws):
    script_tool("claude", "echo READY; exec cat")
    h = Harness.local_default()

    async def go():
        s = await h.start_interactive(request(ws, model="m1"))
        [listed] = h.sessions()
        await read_until(s, rb"READY")
        assert await s.send_keys(b"hello there\r") is True
        assert await s.send_keys([104, 105, 13]) is True
        await read_until(s, rb"hi")
        await s.stop()
        after = h.sessions()
        rest = []
        while (c := await asyncio.wait_for(s.read(), 10)) is not None:
            rest.append(c)
        with pytest.raises(RuntimeError, match=f"^session not found: {s.id}$"):
            await s.stop()
        return s, listed, after, await s.read(), await s.send_keys(b"x"), await s.resize(10, 10)
    s, listed, after, read_after, keys_after, resize_after = arun(go)
    assert s.id.startswith("cli-sess-") and s.tmux_session == "nuvro-cli-" + s.id and s.vendor == "claude"
    assert repr(s) == f"InteractiveSession(id={s.id}, vendor=claude)"
    assert list(listed) == ["id", "vendor", "tmux_session", "started_at"]
    assert listed["id"] == s.id and listed["tmux_session"] == s.tmux_session
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", listed["started_at"])
    assert after == []
    assert (read_after, keys_after, resize_after) == (None, False, False)
    with pytest.raises(AttributeError):
        s.id = "x"
    assert (ws / "CLAUDE.md").is_file()


def test_resize_reaches_the_tool(arun, tmux_server, script_tool, ws):
    script_tool("codex", 'while read line; do echo "size=$(stty size)"; done')
    h = Harness.local_default()

    async def go():
        s = await h.start_interactive(request(ws, vendor="codex"))
        assert await s.resize(80, 24) is True
        await asyncio.sleep(0.3)
        await s.send_keys(b"x\r")
        text = await read_until(s, rb"size=\d+ 80")
        await s.stop()
        return text
    assert b" 80" in arun(go)


def test_a_tool_that_exits_at_once_still_gives_exit_then_none(arun, tmux_server, script_tool, ws):
    script_tool("agy", "exit 0")
    h = Harness.local_default()

    async def go():
        s = await h.start_interactive(request(ws, vendor="antigravity"))
        while await asyncio.wait_for(s.read(), 10) is not None:
            pass
        still_listed = [d["id"] for d in h.sessions()]
        await s.stop()
        return s.id, still_listed, await s.read()
    sid, listed, last = arun(go)
    assert listed == [sid] and last is None


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.send_keys("text"), TypeError, "^argument 'data': Can't extract `str` to `Vec`$"),
    (lambda s: s.send_keys([1, 256]), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda s: s.send_keys(5), TypeError, "^argument 'data': "),
    (lambda s: s.resize(65536, 1), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda s: s.resize("a", 70000), TypeError, "^argument 'cols': "),
])
def test_bad_arguments_raise_at_the_call(arun, tmux_server, script_tool, ws, call, exc, message):
    script_tool("claude", "exec cat")
    h = Harness.local_default()

    async def go():
        s = await h.start_interactive(request(ws))
        try:
            with pytest.raises(exc, match=message):
                call(s)
        finally:
            await s.stop()
    arun(go)


def test_harness_errors_at_start_and_stop(arun, tmux_server, ws):
    h = Harness.local_default()
    with pytest.raises(TypeError, match="^argument 'id': "):
        h.stop_session(5)
    with pytest.raises(ValueError, match="^invalid CliRequest: "):
        h.start_interactive("x")
    for req, message in [(request(ws, vendor="cursor"), "unknown vendor: cursor"),
                         (request(ws / "missing"), "workdir is missing or not a directory: ")]:
        with pytest.raises(RuntimeError) as info:
            arun(lambda: h.start_interactive(req))
        assert str(info.value).startswith(message)
    with pytest.raises(RuntimeError, match="^session not found: nope$"):
        arun(lambda: h.stop_session("nope"))


def test_reads_under_short_timeouts_lose_no_output(arun, tmux_server, script_tool, ws):
    script_tool("claude", 'echo READY; while read l; do echo "got-$l"; done')
    h = Harness.local_default()
    rng = random.Random(70)

    async def go():
        s = await h.start_interactive(request(ws))
        await read_until(s, rb"READY")

        async def typing():
            for i in range(100):
                await s.send_keys(f"k{i}\r".encode())
                await asyncio.sleep(0.002)
        typed = asyncio.ensure_future(typing())
        text = b""
        while b"got-k99" not in text:
            try:
                text += await asyncio.wait_for(s.read(), rng.uniform(0.0002, 0.002))
            except asyncio.TimeoutError:
                pass
        await typed
        await s.stop()
        return text
    text = arun(asyncio.wait_for(go(), 20))
    assert re.findall(rb"got-k\d+", text) == [f"got-k{i}".encode() for i in range(100)]
