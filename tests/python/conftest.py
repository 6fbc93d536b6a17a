"""Set-up several test files share: an empty guest registry around a test, and scripts run in a fresh
interpreter with the test hooks on (they exist only when NUVRO_AGENTS_TEST_HOOKS=1 is set at import)."""

import os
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


def _run_with_test_hooks(code, timeout=120, input=None):
    env = dict(os.environ, NUVRO_AGENTS_TEST_HOOKS="1")
    r = subprocess.run([sys.executable, "-c", code], input=input, capture_output=True, text=True,
                       timeout=timeout, env=env)
    assert r.returncode == 0, r.stderr
    return r


@pytest.fixture(scope="session")
def run_with_test_hooks():
    """run_with_test_hooks(code, timeout=120, input=None): runs `code` with `python -c` in a fresh
    interpreter with the test hooks on, checks that it exits with 0 (else fails with its stderr) and
    gives the finished process (stdout and stderr as text)."""
    return _run_with_test_hooks
