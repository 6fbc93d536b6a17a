"""Recursion through callables that call each other ends in an error, never in a stack overflow,
even in a thread with a small stack: the calls that nest Python code on one thread's C stack count
against CPython's recursion guard."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each script recurses 900 levels deep (inside Python's default limit) from a thread with a 1 MiB
# stack, and prints what the outermost call gave or raised. Under AddressSanitizer every C frame is
# several times larger (its redzones), so the same depth gets a stack as many times larger.
STACK = (4 << 20) if "libasan" in os.environ.get("LD_PRELOAD", "") else (1 << 20)
PRELUDE = f"""
import asyncio, sys, threading
from nuvro_agents._native import callable as c
box = {{}}
def outcome(work):
    try:
        print("value", work())
    except BaseException as e:
        print("raised", type(e).__name__)
threading.stack_size({STACK})
def in_thread(work):
    t = threading.Thread(target=lambda: outcome(work))
    t.start()
    t.join()
"""

SCRIPTS = {
    "a sync stage awaiting the future of a nested call": """
def stage(x, ctx):
    return 0 if x == 0 else 1 + box["cb"].call(x - 1).result()
box["cb"] = c.Callable.from_callable(stage)
async def main():
    return await box["cb"].call(900)
in_thread(lambda: asyncio.run(main()))
""",
    "a sync stage calling call_sync": """
def stage(x, ctx):
    return 0 if x == 0 else 1 + box["cb"].call_sync(x - 1)
box["cb"] = c.Callable.from_callable(stage)
in_thread(lambda: box["cb"].call_sync(900))
""",
    "an async stage under an eager task factory": """
async def stage(x, ctx):
    return 0 if x == 0 else 1 + await box["cb"].call(x - 1)
box["cb"] = c.Callable.from_callable(stage)
async def main():
    if hasattr(asyncio, "eager_task_factory"):
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
    return await box["cb"].call(900)
in_thread(lambda: asyncio.run(main()))
""",
}


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_deep_recursion_through_calls_ends_without_a_crash(name):
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(SCRIPTS[name])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.split()[0] in ("value", "raised"), done.stdout
