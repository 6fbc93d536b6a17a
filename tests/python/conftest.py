"""Set-up several test files share: an empty guest registry around a test, and scripts run in a fresh
interpreter (for what only a new process shows: threads started, interpreter exit)."""

import subprocess
import sys

import pytest


@pytest.fixture
def empty_registry():
    """Clears the guest registry before and after the test."""
    from nuvro_agents._native import guest
    guest.clear_factories()
    yield
    guest.clear_factories()


def _run_fresh(code, timeout=120, input=None):
    r = subprocess.run([sys.executable, "-c", code], input=input, capture_output=True, text=True, timeout=timeout)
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


@pytest.fixture(scope="session")
def arun():
    """arun(work): runs a coroutine in a new event loop, or, given a function, calls it once the loop
    runs (the module's awaitables need a running loop when they are made) and awaits what it returns."""
    return _run_async
