"""KeyboardInterrupt and SystemExit: raised by guest code, they end the call and reach the caller as
themselves, past retries and fallbacks."""

import asyncio

import pytest

import nuvro_agents._native as n

cb = n.callable


def raising_stage(exc, calls, is_async):
    """A stage that counts its calls and raises `exc`."""
    def stage(x, ctx):
        calls.append(x)
        raise exc

    async def async_stage(x, ctx):
        calls.append(x)
        raise exc
    return cb.Callable.from_callable(async_stage if is_async else stage)


def counting(calls, value):
    def stage(x, ctx):
        calls.append(x)
        return value
    return cb.Callable.from_callable(stage)


def call_sync(c, x):
    try:
        return ("value", c.call_sync(x))
    except BaseException as e:
        return ("raised", e)


def awaited(c, x):
    """Awaits c.call(x) in a loop of its own. asyncio lets a KeyboardInterrupt or SystemExit that
    escapes a task (the guest's own) end the loop's run as well, so the loop is run on until the call
    is done."""
    async def main():
        try:
            return ("value", await c.call(x))
        except BaseException as e:
            return ("raised", e)
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(main())
        for _ in range(5):
            try:
                return loop.run_until_complete(task)
            except (KeyboardInterrupt, SystemExit):
                pass
        pytest.fail("the call never finished")
    finally:
        loop.close()


WRAPPERS = {
    "bare": lambda c, alt: c,
    "retry": lambda c, alt: cb.with_retry_(c, max_attempts=3, initial_backoff_ms=1),
    "fallback": lambda c, alt: cb.with_fallbacks_(c, [alt]),
    "retry under config": lambda c, alt: cb.with_config_(cb.with_retry_(c, initial_backoff_ms=1), run_name="r"),
}

# (how the call is made, whether the guest is async)
WAYS = {"call_sync": (call_sync, False), "awaited": (awaited, False), "awaited async": (awaited, True)}


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS.keys())
@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_an_interrupt_raised_by_a_guest_reaches_the_caller_as_itself(way, wrap, exc_type):
    call, is_async = way
    exc = exc_type("stop")
    calls, alt_calls = [], []
    c = wrap(raising_stage(exc, calls, is_async), counting(alt_calls, "fallback"))
    kind, got = call(c, 1)
    assert kind == "raised" and got is exc
    assert (calls, alt_calls) == ([1], [])


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_an_ordinary_exception_is_still_retried_and_caught(way):
    call, is_async = way
    calls, alt_calls = [], []
    failing = raising_stage(ValueError("bad"), calls, is_async)
    assert call(cb.with_fallbacks_(cb.with_retry_(failing, initial_backoff_ms=1), [counting(alt_calls, 7)]), 1) \
        == ("value", 7)
    assert (calls, alt_calls) == ([1, 1, 1], [1])


SIGINT_SCRIPT = """
import signal, time
import nuvro_agents._native as n
# As in a terminal, even when this run was started in the background, which ignores SIGINT.
signal.signal(signal.SIGINT, signal.default_int_handler)
cb = n.callable
calls = []
def failing(x, ctx):
    calls.append(time.monotonic())
    print("attempted", flush=True)
    raise ValueError("down")
c = cb.with_retry_(cb.Callable.from_callable(failing), max_attempts=3, initial_backoff_ms=5000,
                   max_backoff_ms=10000)
print("waiting", flush=True)
try:
    c.call_sync(1)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - calls[0], flush=True)
# the retry's next attempt was due 5 s after the first: the work is cancelled, so it never comes
time.sleep(max(0.0, calls[0] + 6 - time.monotonic()))
print("attempts", len(calls), flush=True)
"""


def test_ctrl_c_interrupts_call_sync_while_it_waits():
    import signal
    import subprocess
    import sys
    import time
    p = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline() == "waiting\n"
        # Once the first attempt has failed, the retry waits out its back-off.
        assert p.stdout.readline() == "attempted\n"
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    lines = [line for line in out.split("\n") if line != "attempted"]
    assert lines[0].startswith("interrupted"), err
    # Well before the first back-off ends (5 s after the first attempt), however loaded the machine.
    assert float(lines[0].split()[1]) < 4
    assert lines[1] == "attempts 1"
