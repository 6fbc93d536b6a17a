"""The coding_cli submodule's headless road: the harness, headless runs of the three vendors
against fake tools first on PATH, and event streams."""
import asyncio
import json
import os
import time
from pathlib import Path

import pytest

from nuvro_agents._native import coding_cli

Harness = coding_cli.CodingCliHarness


def request(workdir, vendor="claude", prompt="fix it", **more):
    return {"vendor": vendor, "prompt": prompt, "workdir": str(workdir), **more}


def lines(*values):
    return "".join((v if isinstance(v, str) else json.dumps(v)) + "\n" for v in values)


@pytest.fixture
def ws(tmp_path):
    w = tmp_path / "ws"
    w.mkdir()
    return w


@pytest.fixture
def out_file(tmp_path):
    counter = iter(range(1000))

    def write(text):
        p = tmp_path / f"out-{next(counter)}"
        p.write_bytes(text.encode() if isinstance(text, str) else text)
        return p
    return write


def drain(stream):
    """Every event waiting in `stream` now (the harness still alive)."""
    async def take():
        got = []
        while True:
            try:
                got.append(await asyncio.wait_for(stream.recv(), 0.2))
            except asyncio.TimeoutError:
                return got
    return take()


def processes_in(folder):
    n = 0
    for pid in os.listdir("/proc"):
        try:
            if os.readlink(f"/proc/{pid}/cwd") == str(folder):
                n += 1
        except OSError:
            pass
    return n


def test_classes_docs_and_the_default_harness():
    assert coding_cli.__all__ == ["CodingCliHarness", "CodingCliEventStream", "InteractiveSession"]
    for cls in (coding_cli.CodingCliHarness, coding_cli.CodingCliEventStream):
        assert cls.__module__ == "nuvro_agents._native.coding_cli"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert Harness.local_default.__text_signature__ == "()"
    assert Harness.run_headless.__text_signature__ == "($self, request)"
    assert Harness.run_headless.__doc__ == "Async: run a headless request and resolve to a result dict."
    assert coding_cli.CodingCliEventStream.recv.__doc__ == "Async `recv()` \u2192 dict, or `None` once the stream closes."
    assert not hasattr(coding_cli.CodingCliEventStream, "__anext__")
    h = Harness.local_default()
    names = h.vendors()
    assert sorted(names) == ["antigravity", "claude", "codex"]
    assert repr(h) == "CodingCliHarness(vendors=[" + ", ".join(f'"{n}"' for n in names) + "])"
    assert h.cancel() is None and h.cancel() is None


@pytest.mark.parametrize("bad, message", [
    ("x", "^invalid CliRequest: invalid type: string \"x\""),
    (42, "^invalid CliRequest: "),
    ({}, "^invalid CliRequest: missing field `vendor`"),
])
def test_a_bad_request_raises_at_the_call_even_outside_a_loop(bad, message):
    h = Harness.local_default()
    with pytest.raises(ValueError, match=message):
        h.run_headless(bad)
    with pytest.raises(TypeError):
        h.run_headless(object())


def test_a_valid_request_outside_a_loop_raises_the_loop_lookup_error(ws):
    with pytest.raises(RuntimeError, match="no running event loop"):
        Harness.local_default().run_headless(request(ws))


@pytest.mark.parametrize("req, message", [
    (lambda w: request(w, vendor="cursor"), "unknown vendor: cursor"),
    (lambda w: request(w, vendor={"other": "claude"}), "unknown vendor: claude"),
    (lambda w: request(w, vendor="aider", mode="interactive"),
     "invalid request: run() drives headless mode only; use start_interactive() for interactive runs"),
    (lambda w: request(w / "missing"), "workdir is missing or not a directory: "),
])
def test_harness_errors_fail_the_awaitable_with_their_text(arun, ws, req, message):
    h = Harness.local_default()
    with pytest.raises(RuntimeError) as info:
        arun(lambda: h.run_headless(req(ws)))
    assert str(info.value).startswith(message)


VENDOR_RUNS = {
    "claude": dict(
        out=lines({"type": "stream_event", "event": {"delta": {"text": "Hel"}}},
                  {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"cmd": "ls"}},
                  {"type": "tool_result", "tool_use_id": "t1", "content": "a.txt"},
                  {"type": "stream_event", "delta": {"text": "lo"}},
                  {"type": "result", "result": "Hello"}),
        argv=["-p", "fix it", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
              "--model", "m1", "--permission-mode", "acceptEdits"],
        files=["CLAUDE.md", ".mcp.json", ".claude/settings.local.json"]),
    "codex": dict(
        out=lines("Hel", {"type": "tool_call", "id": "t1", "name": "Bash", "arguments": {"cmd": "ls"}},
                  {"type": "tool_result", "tool_call_id": "t1", "output": "a.txt"},
                  {"type": "usage", "input_tokens": 3, "output_tokens": 4, "cost_usd": 0.5},
                  {"type": "done", "result": "Hello"}),
        argv=["exec", "fix it", "--model", "m1", "--full-access"],
        files=["AGENTS.md", ".codex/config.toml"]),
    "antigravity": dict(
        tool="agy",
        out=lines({"type": "message", "delta": {"text": "Hel"}},
                  {"type": "tool_use", "id": "t1", "name": "Bash", "args": {"cmd": "ls"}},
                  {"type": "tool_result", "tool_use_id": "t1", "content": "a.txt"},
                  {"type": "usage", "stats": {"input_tokens": 3, "output_tokens": 4}},
                  {"type": "result", "response": "Hello"}),
        argv=["-p", "fix it", "--output-format", "stream-json", "--non-interactive", "--model", "m1", "--yolo"],
        files=[".antigravity/system_instructions.md", ".antigravity/settings.json"]),
}

PROJECT = {"toolsets": [{"id": "t", "mcp_servers": [{"name": "gh", "command": "gh-mcp", "args": [],
                                                     "env": {"TOKEN": "secret"}}], "tool_names": []}],
           "policy": {"allowed_tools": [], "allowed_models": [], "auto_approve_unrestricted": True}}


@pytest.mark.parametrize("vendor", sorted(VENDOR_RUNS))
def test_each_vendor_runs_its_tool_and_folds_its_lines(arun, fake_tool, out_file, ws, vendor):
    case = VENDOR_RUNS[vendor]
    tool = fake_tool(case.get("tool", vendor), stdout=out_file(case["out"]))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        result = await h.run_headless(request(ws, vendor=vendor, model="m1", project=PROJECT))
        return result, await drain(stream)
    result, events = arun(go)
    assert tool.argv(ws) == case["argv"]
    assert tool.cwd(ws) == str(ws)
    for f in case["files"]:
        assert (ws / f).is_file(), f
    for secret in [f for f in case["files"] if f.endswith((".json", ".toml")) and "settings.local" not in f]:
        assert (ws / secret).stat().st_mode & 0o777 == 0o600, secret
    if vendor == "antigravity":
        assert sorted(p.name for p in ws.iterdir()) == [".antigravity", "agy.argv", "agy.cwd"]
    assert result["final_text"] == "Hello"
    assert result["finish_reason"] == "completed" and result["exit_code"] == 0
    assert result["vendor"] == vendor and result["run_id"].startswith("cli-run-")
    [call] = result["tool_calls"]
    assert (call["tool_call_id"], call["name"], call["input"], call["output"]) == ("t1", "Bash", {"cmd": "ls"}, "a.txt")
    kinds = [e["kind"] for e in events]
    assert kinds[0] == "run_started" and kinds[-1] == "run_finished"
    assert events[0]["model"] == "m1" and events[0]["run_id"] == result["run_id"]
    assert events[-1]["result_text"] == "Hello" and events[-1]["reason"] == "completed"


def test_a_failed_exit_is_a_process_error_even_after_a_completed_result(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file(lines("partial", {"type": "result"})), code=2)
    h = Harness.local_default()
    stream = h.events()

    async def go():
        return await h.run_headless(request(ws, vendor="codex")), await drain(stream)
    result, events = arun(go)
    assert result["exit_code"] == 2 and result["finish_reason"] == "process_error"
    finished = [e for e in events if e["kind"] == "run_finished"]
    assert [e["reason"] for e in finished] == ["completed", "process_error"]
    assert finished[-1]["result_text"] == "partial\n"


def test_crlf_bad_json_and_stderr_lines(arun, fake_tool, out_file, ws):
    fake_tool("claude", stdout=out_file(b'{"type":"stream_event","delta":{"text":"a"}}\r\n\r\n{oops\n'),
              stderr="careful  \n")
    h = Harness.local_default()
    stream = h.events()

    async def go():
        return await h.run_headless(request(ws)), await drain(stream)
    result, events = arun(go)
    assert result["final_text"] == "a"
    notes = [e["message"] for e in events if e["kind"] == "note"]
    assert any(n.startswith("parse error: malformed json: ") for n in notes)
    assert "stderr: careful" in notes


TEXT_LIMIT = "NUVRO_CLI_RESULT_TEXT_MAX_BYTES"


@pytest.mark.parametrize("limit, kept", [
    ("10", "efghij\n\u00e9\n"),
    ("2", "\n"),  # the cut would split a character: the kept tail starts after it
    ("25", None),  # everything fits: no note
])
def test_the_final_text_keeps_its_tail_and_a_note_says_how_much_of_the_head_went(
        arun, fake_tool, out_file, ws, monkeypatch, limit, kept):
    monkeypatch.setenv(TEXT_LIMIT, limit)
    whole = "0123456789\nabcdefghij\n\u00e9\n"  # 25 bytes
    fake_tool("codex", stdout=out_file(whole))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        return await h.run_headless(request(ws, vendor="codex")), await drain(stream)
    result, events = arun(go)
    notes = [e["message"] for e in events if e["kind"] == "note"]
    if kept is None:
        assert result["final_text"] == whole and notes == []
        return
    dropped = 25 - len(kept.encode())
    assert result["final_text"] == kept and events[-1]["result_text"] == kept
    assert notes == [f"final text bounded: dropped the first {dropped} bytes, kept the last {len(kept.encode())}"]
    assert [e["kind"] for e in events][-2:] == ["note", "run_finished"]


def test_a_json_line_longer_than_a_piece_gives_one_note(arun, fake_tool, out_file, ws):
    long_line = '{"type":"stream_event","delta":{"text":"' + "a" * (17 << 20) + '"}}\n'
    fake_tool("claude", stdout=out_file(long_line + lines({"type": "stream_event", "delta": {"text": "after"}}, "{oops")))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        return await h.run_headless(request(ws)), await drain(stream)
    result, events = arun(go)
    notes = [e["message"] for e in events if e["kind"] == "note"]
    assert len(notes) == 2 and all(n.startswith("parse error: malformed json: ") for n in notes)
    assert result["final_text"] == "after"


def test_an_absent_tool_fails_after_the_workspace_is_written(arun, fake_tool, ws, monkeypatch):
    tool = fake_tool("unrelated")
    monkeypatch.setenv("PATH", str(tool.path.parent))
    h = Harness.local_default()
    with pytest.raises(RuntimeError, match="^spawn failed: claude: "):
        arun(lambda: h.run_headless(request(ws)))
    assert (ws / "CLAUDE.md").is_file()


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def run_vendor(arun, fake_tool, out_file, ws, vendor, project=PROJECT):
    case = VENDOR_RUNS[vendor]
    fake_tool(case.get("tool", vendor), stdout=out_file(case["out"]))
    return arun(lambda: Harness.local_default().run_headless(request(ws, vendor=vendor, project=project)))


@pytest.mark.parametrize("vendor", sorted(VENDOR_RUNS))
def test_a_workspace_write_waiting_for_another_process_lets_the_other_threads_run(arun, fake_tool, out_file, ws,
                                                                                  lock_holder, ticker, vendor):
    lock_holder(ws, hold=1.5)  # another writer of the same folder
    with ticker() as t:
        run_vendor(arun, fake_tool, out_file, ws, vendor)
    assert t.ticks >= 10  # about 30 in the wait
    assert any(p.name == ".nuvro-agents-files.json" for p in ws.rglob("*"))


# Each vendor's workspace files, as a user's project may hold them already.
USER_FILES = [("claude", "CLAUDE.md"), ("claude", ".mcp.json"), ("claude", ".claude/settings.local.json"),
              ("codex", "AGENTS.md"), ("codex", ".codex/config.toml"),
              ("antigravity", ".antigravity/system_instructions.md"), ("antigravity", ".antigravity/settings.json")]


@pytest.mark.parametrize("vendor, name", USER_FILES)
def test_a_users_own_file_is_never_replaced_and_then_nothing_is_written(arun, fake_tool, out_file, ws, vendor, name):
    mine = ws / name
    mine.parent.mkdir(parents=True, exist_ok=True)
    mine.write_text("my own notes\n")
    before = tree(ws)
    with pytest.raises(RuntimeError) as e:
        run_vendor(arun, fake_tool, out_file, ws, vendor)
    assert e.value.args == (f"filesystem error at {mine}: exists and was not written by nuvro-agents",)
    assert mine.read_text() == "my own notes\n"
    assert tree(ws) == before  # not even the files that were free, and the tool never ran


class Reads:
    """Counts the reads of one file as inotify reports them (IN_ACCESS), whoever reads it."""

    IN_ACCESS, IN_NONBLOCK, IN_CLOEXEC = 0x1, os.O_NONBLOCK, os.O_CLOEXEC

    def __init__(self, path):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_ACCESS) >= 0, os.strerror(ctypes.get_errno())

    def count(self):
        n = 0
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return n
            n += len(data) // 16  # every event here names no file: its fixed 16 bytes

    def close(self):
        os.close(self.fd)


@pytest.mark.parametrize("before", ["no record", "a record of other files", "a record naming it"])
def test_a_large_file_in_the_way_is_refused_at_once_without_being_read(arun, fake_tool, out_file, ws, before):
    if before == "a record of other files":
        run_vendor(arun, fake_tool, out_file, ws, "codex")
        assert (ws / ".nuvro-agents-files.json").is_file()
    mine = ws / "CLAUDE.md"
    if before == "a record naming it":
        run_vendor(arun, fake_tool, out_file, ws, "claude")
        assert "CLAUDE.md" in (ws / ".nuvro-agents-files.json").read_text()
        mine.unlink()  # the user puts a file of their own there
    with open(mine, "wb") as f:
        f.truncate(8 << 30)  # sparse: a large file costs no disk
    reads = Reads(mine)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            run_vendor(arun, fake_tool, out_file, ws, "claude")
        took = time.monotonic() - started
        assert e.value.args == (f"filesystem error at {mine}: exists and was not written by nuvro-agents",)
        assert reads.count() == 0
        assert took < 2, f"{took:.1f} s"  # read to its end, it took over 10 s
        with open(mine, "rb") as f:
            f.read(1)
        assert reads.count() == 1  # the watch does see a read
    finally:
        reads.close()


@pytest.mark.parametrize("vendor", sorted(VENDOR_RUNS))
def test_projecting_again_rewrites_what_the_harness_wrote(arun, fake_tool, out_file, ws, vendor):
    first = run_vendor(arun, fake_tool, out_file, ws, vendor)
    files = [ws / f for f in VENDOR_RUNS[vendor]["files"]]
    texts = [f.read_text() for f in files]
    again = run_vendor(arun, fake_tool, out_file, ws, vendor, project={**PROJECT, "project_memory": "Use tabs."})
    assert first["final_text"] == again["final_text"] == "Hello"
    assert "Use tabs." in files[0].read_text() and [f.read_text() for f in files[1:]] == texts[1:]


@pytest.mark.parametrize("vendor, folder", [("claude", ".claude"), ("codex", ".codex"), ("antigravity", ".antigravity")])
def test_a_linked_vendor_folder_is_refused_and_nothing_is_written_through_it(
        arun, fake_tool, out_file, ws, tmp_path, vendor, folder):
    # A cloned repository can carry such a link into the user's own settings.
    home = tmp_path / "home-settings"
    home.mkdir()
    for name in ("config.toml", "settings.json", "settings.local.json"):
        (home / name).write_text("the user's\n")
    (ws / folder).symlink_to(home, target_is_directory=True)
    with pytest.raises(RuntimeError) as e:
        run_vendor(arun, fake_tool, out_file, ws, vendor)
    assert e.value.args == (f"filesystem error at {ws / folder}: is a symbolic link",)
    assert tree(home) == ["config.toml", "settings.json", "settings.local.json"]
    assert all((home / n).read_text() == "the user's\n" for n in tree(home))


def test_a_tool_reading_standard_input_gets_its_end(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file("ok\n"), read_stdin=True)
    result = arun(lambda: Harness.local_default().run_headless(request(ws, vendor="codex")))
    assert result["final_text"] == "ok\n"
    assert (ws / "codex.stdin").read_text() == ""


def test_cancel_between_lines_ends_the_run_cancelled_without_mapping_the_next(arun, fake_tool, out_file, ws, tmp_path):
    gate = tmp_path / "gate"
    fake_tool("codex", stdout=out_file("first\n"), gate=gate, after=out_file("second\n"))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        run = asyncio.ensure_future(h.run_headless(request(ws, vendor="codex")))
        assert (await stream.recv())["kind"] == "run_started"
        assert (await stream.recv())["text"] == "first\n"
        h.cancel()
        gate.write_text("")
        return await run
    result = arun(go)
    assert result["finish_reason"] == "cancelled"
    assert result["final_text"] == "first\n"


def test_cancelling_the_awaitable_of_a_silent_tool_kills_it(arun, fake_tool, ws):
    fake_tool("claude", sleep=60)
    h = Harness.local_default()
    stream = h.events()

    async def go():
        run = asyncio.ensure_future(h.run_headless(request(ws)))
        assert (await stream.recv())["kind"] == "run_started"
        while processes_in(ws) == 0:
            await asyncio.sleep(0.01)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        for _ in range(500):
            if processes_in(ws) == 0:
                return True
            await asyncio.sleep(0.01)
        return False
    assert arun(go)


def test_streams_are_independent_subscriptions(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file("one\ntwo\n"))
    h, other = Harness.local_default(), Harness.local_default()
    a, b, elsewhere = h.events(), h.events(), other.events()

    async def go():
        await h.run_headless(request(ws, vendor="codex"))
        late = h.events()
        return await drain(a), await drain(b), await drain(elsewhere), await drain(late)
    ea, eb, e_other, e_late = arun(go)
    assert ea == eb and [e["kind"] for e in ea] == ["run_started", "assistant_text_delta", "assistant_text_delta",
                                                     "run_finished"]
    assert e_other == [] and e_late == []


def test_concurrent_and_cancelled_recvs_take_successive_events(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file("".join(f"l{i}\n" for i in range(5))))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        pending = stream.recv()
        pending.cancel()
        await asyncio.sleep(0)
        first, second = stream.recv(), stream.recv()
        await h.run_headless(request(ws, vendor="codex"))
        got = [await first, await second]
        rest = await drain(stream)
        return got, rest
    (e1, e2), rest = arun(go)
    # Two recvs waiting at once each take one of the next two events, in either order.
    first_two = sorted([e1, e2], key=lambda e: e["kind"] != "run_started")
    assert first_two[0]["kind"] == "run_started"
    texts = [e.get("text") for e in first_two + rest]
    assert texts[1:] == [f"l{i}\n" for i in range(5)] + [None]


def test_a_lagging_stream_goes_on_from_the_oldest_event_kept(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file("".join(f"l{i}\n" for i in range(2000))))
    h = Harness.local_default()
    stream = h.events()

    async def go():
        await h.run_headless(request(ws, vendor="codex"))
        return await drain(stream)
    events = arun(go)
    assert 0 < len(events) <= 512
    assert events[-1]["kind"] == "run_finished"
    assert events[0]["kind"] == "assistant_text_delta" and events[0]["text"] != "l0\n"


def test_a_stream_ends_with_none_once_its_harness_is_gone(arun, fake_tool, out_file, ws):
    fake_tool("codex", stdout=out_file("x\n"))

    async def go():
        h = Harness.local_default()
        stream = h.events()
        await h.run_headless(request(ws, vendor="codex"))
        del h
        kinds = []
        while (e := await stream.recv()) is not None:
            kinds.append(e["kind"])
        return kinds, await stream.recv(), await stream.recv()
    kinds, again, third = arun(go)
    assert kinds == ["run_started", "assistant_text_delta", "run_finished"]
    assert again is None and third is None
