"""Headless coding-tool runs against a Python peer. Run by hand:

    python3 bench/coding_cli.py [lines]

A fake `claude` (a shell script first on PATH) `cat`s a file of N stream_event lines (100,000 by
default) and a result line. Timed in one run, taking turns, median of 5 each:

- `run_headless` through the bridge (result dict only);
- `run_headless` with an `events()` stream drained alongside by a task awaiting `recv()`;
- the peer: `asyncio.create_subprocess_exec` on the same script, each line read with
  `readline`, `json.loads`'d and turned into an event dict, the text deltas folded.

Reported as lines per second. The drainer does not see every event, by design: the events stream
is a broadcast with room for 512 events (the harness's default capacity), and a run never waits for
its subscribers, so that a slow one cannot stall the tool. The run reads and folds lines far faster
than one Python task takes them out one awaited `recv()` at a time (each a wake of the event loop
from an engine thread), so the drainer falls more than 512 behind and goes on from the oldest event
kept, and how many it sees depends on scheduling (47-81 k of 100 k on a loaded machine). Its count is
printed beside the rate; the lines/s of that row are those of the run, not of the drainer.
"""
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import _common  # noqa: F401  (puts the dev build on the path)
from nuvro_agents._native import coding_cli

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEAT = 5


def setup(root: Path):
    out = root / "stream.jsonl"
    with out.open("w") as f:
        for i in range(N):
            f.write(json.dumps({"type": "stream_event", "event": {"delta": {"text": f"t{i % 10} "}}}) + "\n")
        f.write(json.dumps({"type": "result", "result": ""}) + "\n")
    bindir = root / "bin"
    bindir.mkdir()
    tool = bindir / "claude"
    tool.write_text(f"#!/bin/sh\nexec cat {out}\n")
    tool.chmod(0o755)
    os.environ["PATH"] = f"{bindir}{os.pathsep}{os.environ['PATH']}"
    ws = root / "ws"
    ws.mkdir()
    return tool, ws


async def native(harness, ws):
    r = await harness.run_headless({"vendor": "claude", "prompt": "p", "workdir": str(ws)})
    assert len(r["final_text"]) > N, "every delta folded"


async def native_with_stream(harness, ws):
    stream = harness.events()
    seen = 0

    async def drain():
        nonlocal seen
        while True:
            e = await stream.recv()
            seen += 1
            # The run's own finish carries the folded text; the tool's result line had none.
            if e["kind"] == "run_finished" and e["result_text"]:
                return
    task = asyncio.ensure_future(drain())
    await native(harness, ws)
    await task
    return seen


def peer_event(v):
    if v.get("type") == "stream_event":
        text = (v.get("event") or {}).get("delta", {}).get("text")
        if isinstance(text, str):
            return {"kind": "assistant_text_delta", "text": text}
    if v.get("type") == "result":
        return {"kind": "run_finished", "reason": "completed", "result_text": v.get("result")}
    return {"kind": "raw_vendor_event", "payload": v}


async def peer(tool, ws):
    proc = await asyncio.create_subprocess_exec(str(tool), "-p", "p", cwd=ws, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE, stdin=asyncio.subprocess.DEVNULL)
    text = []
    while line := await proc.stdout.readline():
        line = line.strip()
        if not line:
            continue
        e = peer_event(json.loads(line))
        if e["kind"] == "assistant_text_delta":
            text.append(e["text"])
    await proc.wait()
    assert len("".join(text)) > N


def main():
    with tempfile.TemporaryDirectory() as d:
        tool, ws = setup(Path(d))
        harness = coding_cli.CodingCliHarness.local_default()
        cases = {"run_headless": [], "run_headless + events()": [], "python peer": []}
        seen = []
        for _ in range(REPEAT):
            for name in cases:
                t = time.perf_counter()
                if name == "run_headless":
                    asyncio.run(native(harness, ws))
                elif name == "python peer":
                    asyncio.run(peer(tool, ws))
                else:
                    seen.append(asyncio.run(native_with_stream(harness, ws)))
                cases[name].append((N + 1) / (time.perf_counter() - t))
        print(f"{_common.cpu_model()}; {N} lines; median of {REPEAT}; {_common.load_average()}")
        base = statistics.median(cases["python peer"])
        for name, rates in cases.items():
            m = statistics.median(rates)
            print(f"{name:26} {m:12,.0f} lines/s  ({m / base:5.2f}x peer)")
        print(f"events received by the drainer: median {statistics.median(seen):,.0f} of {N + 3} "
              f"(min {min(seen):,}, max {max(seen):,}; the rest lagged past in the 512-event broadcast)")


if __name__ == "__main__":
    main()
