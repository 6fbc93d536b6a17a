"""Set-up several test files share: an empty guest registry around a test, scripts run in a fresh
interpreter (for what only a new process shows: threads started, interpreter exit), another
process holding a folder's lock, and a thread that ticks while the test waits."""

import os
import signal
import subprocess
import sys
import tempfile

import pytest


@pytest.fixture
def empty_registry():
    """Clears the guest registry before and after the test."""
    from nuvro_agents._native import guest
    guest.clear_factories()
    yield
    guest.clear_factories()


def _run_fresh(code, timeout=120, input=None):
    # The script runs in a session of its own and writes to files, not pipes: once it has exited,
    # whatever it started and left behind (a forked child stuck for good) is ended with it, rather
    # than holding the output open until the time runs out and lingering after the run.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE if input is not None else None,
                             stdout=out, stderr=err, text=True, start_new_session=True)
        try:
            p.communicate(input, timeout=timeout)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        out.seek(0)
        err.seek(0)
        r = subprocess.CompletedProcess(p.args, p.returncode, out.read(), err.read())
    assert r.returncode == 0, r.stderr
    return r


@pytest.fixture(scope="session")
def run_fresh():
    """run_fresh(code, timeout=120, input=None): runs `code` with `python -c` in a fresh interpreter,
    checks that it exits with 0 (else fails with its stderr) and gives the finished process (stdout and
    stderr as text)."""
    return _run_fresh


def _run_async(work):
    import asyncio
    if asyncio.iscoroutine(work):
        return asyncio.run(work)

    async def main():
        return await work()
    return asyncio.run(main())


def _until_at_once(attempt, at_once=True, tries=20):
    # Work done in place is done at once unless its steps outlast the time allowed there, which a
    # loaded machine can make them do by taking the thread away meanwhile: where it should be, the
    # first of a few tries that is, else the last. Work that should not be is tried once.
    for _ in range(tries):
        got = attempt()
        if got[0] == at_once:
            break
    return got


@pytest.fixture(scope="session")
def until_at_once():
    """until_at_once(attempt, at_once=True): calls attempt() (giving (done_at_once, ...)) until its
    first item is `at_once`, at most 20 times, and gives that outcome, else the last."""
    return _until_at_once


@pytest.fixture(scope="session")
def arun():
    """arun(work): runs a coroutine in a new event loop, or, given a function, calls it once the loop
    runs (the module's awaitables need a running loop when they are made) and awaits what it returns."""
    return _run_async


# Another process's writer: takes the folder's lock, says so, and keeps it for the seconds given
# or until told to let go.
_LOCK_HOLDER = r"""
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
select.select([sys.stdin], [], [], float(sys.argv[2]))
"""


class LockHolder:
    """Another process holding the advisory lock of `folder` for `hold` seconds, or until
    `release()` (or the test's end)."""

    def __init__(self, folder, hold):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, "-c", _LOCK_HOLDER, self.folder, str(hold)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "locked\n"

    def held(self):
        """True while another process still holds the lock (asked without waiting)."""
        import fcntl
        fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
        self.proc.wait(60)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(60)
        self.proc.stdin.close()
        self.proc.stdout.close()


@pytest.fixture
def lock_holder():
    """lock_holder(folder, hold): another process takes `folder`'s advisory lock (made if missing)
    and keeps it for `hold` seconds, or until `.release()` or the test's end; `.held()` tells
    whether it still holds it."""
    made = []

    def hold(folder, hold):
        made.append(LockHolder(folder, hold))
        return made[-1]
    yield hold
    for h in made:
        h.close()


class Ticker:
    """A thread that ticks every 50 ms inside the `with` block, while the test waits for something."""

    def __init__(self):
        import threading
        self.ticks = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.wait(0.05):
            self.ticks += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(30)


@pytest.fixture(scope="session")
def ticker():
    """ticker(): a Ticker; `with ticker() as t:` counts in t.ticks the 50 ms ticks of a thread of
    its own during the block (few when something holds the interpreter lock meanwhile)."""
    return Ticker


class FakeTool:
    """A fake command-line tool installed by `fake_tool`; `argv(cwd)` and `cwd(cwd)` read what it
    recorded when it ran in the folder `cwd`."""

    def __init__(self, path):
        self.path = path
        self.name = path.name

    def argv(self, cwd):
        from pathlib import Path
        text = (Path(cwd) / f"{self.name}.argv").read_text()
        return text.splitlines()

    def cwd(self, cwd):
        from pathlib import Path
        return (Path(cwd) / f"{self.name}.cwd").read_text().rstrip("\n")


@pytest.fixture
def fake_tool(tmp_path_factory, monkeypatch):
    """fake_tool(name, stdout=None, stderr=None, code=0, sleep=None, read_stdin=False, gate=None,
    after=None): installs
    tests/support/fake_tool.sh as `name` in a temporary folder put first on PATH for the test. It
    records its arguments (NAME.argv, one per line) and folder (NAME.cwd) in its cwd, copies the
    file `stdout` to standard output, writes `stderr`, saves standard input (NAME.stdin) when
    `read_stdin`, sleeps `sleep` seconds, waits until the path `gate` exists, copies the file
    `after` to standard output and exits with `code`. The C++ twin is
    tests/support/fake_tool.hpp."""
    import os
    import shutil
    from pathlib import Path
    bindir = tmp_path_factory.mktemp("fake-tools")
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
    script = Path(__file__).resolve().parents[1] / "support" / "fake_tool.sh"

    def install(name, stdout=None, stderr=None, code=0, sleep=None, read_stdin=False, gate=None, after=None):
        tool = bindir / name
        conf = bindir / f"{name}.d"
        shutil.rmtree(conf, ignore_errors=True)
        conf.mkdir()
        shutil.copyfile(script, tool)
        tool.chmod(0o700)
        if stdout is not None:
            (conf / "stdout").write_text(str(stdout))
        if stderr is not None:
            (conf / "stderr").write_text(stderr)
        if read_stdin:
            (conf / "stdin").write_text("")
        if sleep is not None:
            (conf / "sleep").write_text(str(sleep))
        if gate is not None:
            (conf / "gate").write_text(str(gate))
        if after is not None:
            (conf / "after").write_text(str(after))
        (conf / "code").write_text(str(code))
        return FakeTool(tool)
    return install


class PinnedCertifi:
    """The certifi release the build requirements pin: `version`, `sha256` (of its cacert.pem, as
    pyproject.toml pins it) and `content` (that cacert.pem)."""

    def __init__(self, version, sha256, content):
        self.version, self.sha256, self.content = version, sha256, content


@pytest.fixture(scope="session")
def pinned_certifi():
    """The pinned certifi release, its cacert.pem taken from the installed copy or one a build tree
    fetched, whichever has the pinned sha256 (never a copy that differs from it)."""
    import hashlib
    import importlib.metadata
    import tomllib
    from pathlib import Path
    root = Path(__file__).resolve().parents[2]
    project = tomllib.loads((root / "pyproject.toml").read_text())
    pins = [r.split("==", 1)[1] for r in project["build-system"]["requires"] if r.startswith("certifi==")]
    assert len(pins) == 1, project["build-system"]["requires"]
    version, digest = pins[0], project["tool"]["nuvro_agents"]["certifi-cacert-sha256"]
    candidates = sorted(root.glob("build/*/certifi/cacert.pem"))
    try:
        dist = importlib.metadata.distribution("certifi")
        if dist.version == version:
            candidates += [Path(f.locate()) for f in dist.files or () if f.name == "cacert.pem"]
    except importlib.metadata.PackageNotFoundError:
        pass
    for path in candidates:
        data = path.read_bytes()
        if hashlib.sha256(data).hexdigest() == digest:
            return PinnedCertifi(version, digest, data)
    pytest.fail(f"no copy of certifi {version}'s cacert.pem with sha256 {digest} among "
                f"{[str(p) for p in candidates]}: building the module fetches one")
