"""What the benchmarks share: the module built by `make build` on the path (the dev build, which
carries the `_test_*` seams), the machine line of their reports and medians with their spread.
Import this before nuvro_agents."""

import asyncio
import os
import platform
import queue
import statistics
import sys
import threading
import time
import timeit
from pathlib import Path

# NUVRO_BENCH_MODULE_DIR measures another build (e.g. a copy of main's, for before/after figures).
MODULE_DIR = (os.environ.get("NUVRO_BENCH_MODULE_DIR")
              or str(Path(__file__).resolve().parent.parent / "build" / "dev" / "python"))
sys.path.insert(0, MODULE_DIR)


def child_env():
    """The environment for a child interpreter that must import the same build."""
    path = [MODULE_DIR] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path))


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def samples_us(cases, number=5000, repeat=15):
    """Times per call of each case; the cases take turns so that load drifting on the machine
    touches them alike."""
    samples = {name: [] for name, _ in cases}
    for _ in range(repeat):
        for name, fn in cases:
            samples[name].append(timeit.timeit(fn, number=number) / number * 1e6)
    return samples


def medians_us(cases, number=5000, repeat=15):
    """Median time per call of each case (see samples_us)."""
    return {name: statistics.median(v) for name, v in samples_us(cases, number, repeat).items()}


def fmt(samples, width=8):
    """The median of the samples and their range: "median (min-max)"."""
    return f"{statistics.median(samples):{width}.2f} ({min(samples):.2f}-{max(samples):.2f})"


def load_average():
    """The machine's 1-minute load average, for the report line of a run on a shared machine."""
    try:
        return f"load {os.getloadavg()[0]:.1f}"
    except OSError:
        return "load unknown"


def spread(ratios):
    """Ratios of interleaved rounds: "median x (min-max)"."""
    return f"{statistics.median(ratios):.2f}x (min {min(ratios):.2f}x, max {max(ratios):.2f}x, {len(ratios)} rounds)"


def goal_line(goal, checks):
    """Prints a benchmark's closing line: its standing goal, the figures measured against it and
    whether it is met. Each check is (label, measured multiple, bound, at_most): met when the
    figure is at least the bound, or at most it when at_most; a NaN figure never meets it."""
    met, shown = True, []
    for label, value, bound, at_most in checks:
        met = met and bool(value <= bound if at_most else value >= bound)
        shown.append(f"{label} {value:.2f}x")
    print(f"goal: {goal}; measured {', '.join(shown)}: {'met' if met else 'not met'}")


async def plain_future(n):
    """Seconds per `await fut`, fut completed from another thread with call_soon_threadsafe: the
    floor of any answer that reaches the loop from another thread."""
    lp = asyncio.get_running_loop()
    jobs = queue.SimpleQueue()

    def worker():
        while (f := jobs.get()) is not None:
            lp.call_soon_threadsafe(f.set_result, 1)

    th = threading.Thread(target=worker)
    th.start()
    t = time.perf_counter()
    for _ in range(n):
        f = lp.create_future()
        jobs.put(f)
        await f
    elapsed = time.perf_counter() - t
    jobs.put(None)
    th.join()
    return elapsed / n


def cxx_results(cmd):
    """Runs one of the C++ benchmark clients: its "RESULT name rate median p99" lines by name."""
    import subprocess
    out = subprocess.run([str(c) for c in cmd], check=True, capture_output=True, text=True).stdout
    results = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            _, name, rps, med, p99 = line.split()
            results[name] = (float(rps), float(med), float(p99))
    return results


def start_server(cmd):
    """Starts a loopback server binary (bench/loopback_*_main.cpp) and reads its "PORT <n>" line:
    (process, port). It stands in for a remote service, which would not share this machine's
    CPUs, so it runs at a raised priority where that is allowed: the load on the machine then
    slows the clients being compared, not the stand-in that both of them wait on. The process
    serves until its standard input is closed (stop_server)."""
    import subprocess

    def raise_priority():
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -10)
        except OSError:
            pass  # not permitted here: it runs at the normal priority

    proc = subprocess.Popen([str(c) for c in cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            preexec_fn=raise_priority)
    return proc, int(proc.stdout.readline().split()[1])


def stop_server(proc):
    proc.stdin.close()
    proc.wait()


def server_priority(proc):
    """The stand-in server's nice value, for the report line."""
    try:
        return f"server nice {os.getpriority(os.PRIO_PROCESS, proc.pid)}"
    except OSError:
        return "server nice unknown"
