"""NUVRO_GLUE_WORKERS: a count from 1 to 64; any other value set falls back to the default, and the
process says so once, at the first read."""
import os
import re

import pytest

# Reads the setting more than once: for the bridge's lanes (an awaited call) and for the module
# runtime (a call_sync that waits).
SCRIPT = r"""
import asyncio
import nuvro_agents._native as n
C = n.callable.Callable
waits = n.callable.with_timeout(C.from_callable(lambda x, ctx: x), 60000)
async def main():
    return await C.from_callable(lambda x, ctx: x).call(1)
assert asyncio.run(main()) == 1
assert waits.call_sync(2) == 2
print("done")
"""

WARNING = re.compile(r"WARN (\S+): NUVRO_GLUE_WORKERS is not a count from 1 to 64; the default is used "
                     r"value=(\S*) workers=(\d+)")


@pytest.mark.parametrize("value, warned", [
    ("65", "65"), ("1000", "1000"), ("-1", "-1"), ("4x", "4x"), ("abc", "abc"), ("0", "0"), ("", '""'),
    ("3", None), ("1", None), ("64", None),
])
def test_a_refused_value_is_reported_once_with_the_count_used(run_fresh, monkeypatch, value, warned):
    monkeypatch.setenv("NUVRO_GLUE_WORKERS", value)
    monkeypatch.setenv("NUVRO_LOG", "warn")
    r = run_fresh(SCRIPT)
    assert r.stdout.split() == ["done"]
    found = [m.groups() for m in WARNING.finditer(r.stderr)]
    if warned is None:
        assert "NUVRO_GLUE_WORKERS" not in r.stderr, r.stderr
    else:
        assert r.stderr.count("NUVRO_GLUE_WORKERS") == 1, r.stderr
        assert found == [("nuvro_core::rt::runtime", warned, str(len(os.sched_getaffinity(0))))], r.stderr
