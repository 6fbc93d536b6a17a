"""Turns per second of `Agent.run_turn` against the mock model, with Python strategies that answer
at once, and how much of a turn is spent outside Python.

Run by hand after `make build`:  python3 bench/agent_turn.py
Each figure is the median of several interleaved repeats:
  turn, awaited one by one   wall time of one `await agent.run_turn(...)` on a running loop
  turns, 64 at once          wall time of asyncio.gather over 64 turns, per turn
  bridge round trip          `await guest._test_sleep(0)`: an engine task that does nothing, handed
                             to asyncio and back (test hook); what any awaitable costs at least
  guest call                 `await guest._test_call_guest(f)`: a bridge round trip with one call
                             from an engine worker into a Python function and back (test hook)
  in Python strategies       time inside the four strategy method bodies of one turn
  plain future from a thread `await fut` where another thread completes fut through
                             call_soon_threadsafe: the floor of any cross-thread hand-off in asyncio,
                             beside which the turn is read (both pay the wakes of an idle machine)
The load average is printed before and after the runs: figures taken on a busy machine differ from an
idle one's (an idle core sleeps deeper, and a sleeping thread takes longer to wake). So the sleeps per
call are printed too, which load does not change: the voluntary context switches of every thread of
the process over one more run of each, per call; each is a wake that an idle machine makes slow.
A turn makes one bridge round trip and four guest hand-overs (render, retrieve, applicable,
store). Each figure is timed on its own; none is derived by subtracting one median from another,
since under load such a difference can come out below zero.
"""

import asyncio
import os
import platform
import statistics
import time

from _common import cpu_model, goal_line, plain_future

from nuvro_agents._native import agent, guest  # noqa: E402

IN_PYTHON = [0.0]  # seconds spent inside the strategy methods


def timed(fn):
    def wrapper(*args):
        t = time.perf_counter()
        try:
            return fn(*args)
        finally:
            IN_PYTHON[0] += time.perf_counter() - t
    return wrapper


class Instructions:
    @timed
    def render(self, ctx, budget):
        return {"system_prompt": "You are a concise assistant.", "estimated_tokens": 6}


class Memory:
    @timed
    def retrieve(self, ctx, budget):
        return [{"source_id": "m1", "text": "earlier", "score": 1.0, "estimated_tokens": 2}]

    @timed
    def store(self, item):
        return None


class Skills:
    @timed
    def applicable(self, ctx, budget):
        return []


async def one_by_one(bot, n):
    IN_PYTHON[0] = 0.0
    t = time.perf_counter()
    for _ in range(n):
        await bot.run_turn("hello")
    return (time.perf_counter() - t) / n, IN_PYTHON[0] / n


async def at_once(bot, n, width=64):
    t = time.perf_counter()
    for _ in range(n // width):
        await asyncio.gather(*(bot.run_turn("hello") for _ in range(width)))
    return (time.perf_counter() - t) / (n // width * width)


async def per_await(n, make):
    """Seconds per `await make()`, awaited n times one by one."""
    t = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - t) / n


async def bridge(n):
    return await per_await(n, lambda: guest._test_sleep(0))


async def handover(n):
    return await per_await(n, lambda: guest._test_call_guest(int))


def sleeps():
    """Voluntary context switches so far of each thread of this process, by thread id."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        out[tid] = int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return out


async def sleeps_per_call(run, n):
    before = sleeps()
    await run(n)
    # A thread that ended meanwhile is left out; one that started counts from zero.
    return sum(v - before.get(tid, 0) for tid, v in sleeps().items()) / n


def load():
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


async def main(n=2000, repeat=9):
    guest.register_strategy_factory("instruction", "bench", Instructions())
    guest.register_strategy_factory("memory", "bench", Memory())
    guest.register_strategy_factory("skill", "bench", Skills())
    bot = agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "bench", "bench", "bench")
    await one_by_one(bot, 200)  # warm up the runtimes
    turn, py, wide, rt, hand, floor = [], [], [], [], [], []
    before = load()
    for _ in range(repeat):
        s, p = await one_by_one(bot, n)
        turn.append(s)
        py.append(p)
        wide.append(await at_once(bot, n))
        rt.append(await bridge(n))
        hand.append(await handover(n))
        floor.append(await plain_future(n))
    after = load()
    turn_sleeps = await sleeps_per_call(lambda k: one_by_one(bot, k), n)
    floor_sleeps = await sleeps_per_call(plain_future, n)
    spread = {name: (min(v) * 1e6, max(v) * 1e6) for name, v in (("turn", turn), ("floor", floor))}
    turn, py, wide, rt, hand, floor = (statistics.median(v) * 1e6 for v in (turn, py, wide, rt, hand, floor))
    print(f"{cpu_model()}; {os.cpu_count()} CPUs; Python {platform.python_version()}; build/dev "
          f"(g++ 12, RelWithDebInfo); median of {repeat} interleaved runs of {n} turns")
    print(f"  {before} at the start, {after} at the end")
    print(f"  turn, awaited one by one   {turn:8.1f} us  ({1e6 / turn:8.0f} turns/s; "
          f"{spread['turn'][0]:.1f}-{spread['turn'][1]:.1f}; {turn_sleeps:.2f} sleeps per turn)")
    print(f"  plain future from a thread {floor:8.1f} us  ({spread['floor'][0]:.1f}-{spread['floor'][1]:.1f}; "
          f"{floor_sleeps:.2f} sleeps per call; the turn takes {turn / floor:.2f}x the floor)")
    print(f"  turns, 64 at once          {wide:8.1f} us  ({1e6 / wide:8.0f} turns/s)")
    print(f"  bridge round trip          {rt:8.1f} us")
    print(f"  guest call                 {hand:8.1f} us  (a turn makes 4 hand-overs)")
    print(f"  in Python strategies       {py:8.1f} us  ({py / turn:.0%} of a turn; {1 - py / turn:.0%} outside)")
    # Agent.from_spec takes its strategies from the guest registry, so every turn here has Python ones.
    goal_line("a turn with synchronous Python strategies at most 2x the plain-future floor",
              [("turn / floor", turn / floor, 2.0, True)])


if __name__ == "__main__":
    asyncio.run(main())
