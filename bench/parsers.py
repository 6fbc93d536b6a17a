"""Streaming a JSON answer through `parser.StreamingPartialJsonParser` against langchain-core's
partial JSON reading, and one awaited `JsonParser.parse` against `JsonOutputParser.ainvoke`.

Run by hand after `make build`, with langchain-core installed only for this script:
    pip install --target /tmp/lc_peer langchain-core
    python3 bench/parsers.py [--peer /tmp/lc_peer] [--before OTHER_BUILD/python]

Per feed, at a buffer of 4 KB, 32 KB and 256 KB, for three answer shapes: the buffer is cut there
and then grown by FEEDS chunks of 16 bytes.
  native   `feed(chunk)` of one parser that has read the text up to the cut: every value it returns
           is built as new Python dicts and lists (strings and numbers are shared, being immutable)
  peer     `parse_partial_json(buffer so far)` of the same buffers (what its JsonOutputParser runs
           while streaming), which also builds Python objects
Each figure is the median over the feeds of every repeat, repeats interleaved. The peer closes open
strings and closes containers in nesting order; the native parser closes no string and closes all
braces before all brackets, so while a record inside the list is open it gives nothing, cheaply.
So beside the median of all feeds the native side shows the median of the feeds that gave a value,
and the ratio to meet is the peer's feed over that one. With `--before` (the python directory of
another build) that build feeds the same buffers in a child interpreter, taking turns.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

from _common import cpu_model, load_average

from nuvro_agents._native import parser  # noqa: E402

CHUNK = 16
FEEDS = 32
REPEATS = 5
SIZES = (4 * 1024, 32 * 1024, 256 * 1024)
GOAL = 10.0


def record(i):
    return {"id": i, "name": f"item {i}", "score": i * 0.5, "ok": i % 2 == 0,
            "note": "short free text, with a comma"}


def answer(size, keyed, ordered=False, bare=False):
    """A model-like JSON answer of at least `size` bytes: small records in a list under "items", or
    (keyed) in an object under their ids, so that only braces are open while it streams. The ids
    are r0, r1, ...; `ordered` pads them (r00000, ...) so that they arrive in byte order. `bare`:
    the list alone, which gives a value between records (only brackets open)."""
    def text(n):
        if keyed:
            items = {(f"r{i:05d}" if ordered else f"r{i}"): record(i) for i in range(n)}
        else:
            items = [dict(record(i), tags=["alpha", "beta"]) for i in range(n)]
        return json.dumps(items if bare else {"items": items, "total": n}, indent=2)

    n = 1
    while len(t := text(n)) < size:
        n = max(n + 1, n * size // len(t) + 1)
    return t


# The shapes, by the name they are reported under: answer()'s keyed and ordered.
SHAPES = {"list of records": (False, False), "bare list": (False, False, True), "records by id": (True, False),
          "ids in order": (True, True)}
CASES = tuple((shape, size) for shape in SHAPES for size in SIZES)


def buffers(shape, size):
    """The text up to the cut at `size` bytes and the FEEDS chunks after it."""
    text = answer(size + (FEEDS + 8) * CHUNK, *SHAPES[shape])
    return text[:size], [text[size + i * CHUNK:size + (i + 1) * CHUNK] for i in range(FEEDS)]


def feed_native(head, chunks):
    """Seconds of each feed, and whether it gave a value."""
    p = parser.StreamingPartialJsonParser()
    p.feed(head)
    out = []
    for c in chunks:
        t = time.perf_counter()
        value = p.feed(c)
        out.append((time.perf_counter() - t, value is not None))
    return out


def feed_peer(head, chunks, parse_partial_json):
    out = []
    buf = head
    for c in chunks:
        buf += c
        t = time.perf_counter()
        value = parse_partial_json(buf)
        out.append((time.perf_counter() - t, value is not None))
    return out


def native_round():
    return [feed_native(*buffers(*k)) for k in CASES]


def us(samples):
    return statistics.median(samples) * 1e6 if samples else float("nan")


def feeds(before, parse_partial_json):
    env = dict(os.environ, NUVRO_BENCH_MODULE_DIR=before) if before else None
    data = {k: buffers(*k) for k in CASES}
    mine = {k: [] for k in CASES}
    theirs = {k: [] for k in CASES}
    peer = {k: [] for k in CASES}
    for _ in range(REPEATS):
        for k in CASES:
            mine[k] += feed_native(*data[k])
            peer[k] += feed_peer(*data[k], parse_partial_json)
        if before:
            r = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True,
                               text=True, check=True)
            for k, v in zip(CASES, json.loads(r.stdout)):
                theirs[k] += [tuple(x) for x in v]
    for shape, size in CASES:
        k = shape, size
        p_us = us([t for t, _ in peer[k]])
        p_hits = sum(h for _, h in peer[k]) // REPEATS
        line = f"{shape:15s} {size // 1024:4d} KB: peer {p_us:9.1f} us/feed ({p_hits}/{FEEDS} values)"
        for label, got in (("native", mine[k]), ("before", theirs[k])):
            if not got:
                continue
            all_us = us([t for t, _ in got])
            valued_us = us([t for t, h in got if h])
            hits = sum(h for _, h in got) // REPEATS
            line += (f"; {label} {all_us:8.1f} us/feed, {valued_us:8.1f} with a value ({hits}/{FEEDS}), "
                     f"x{p_us / all_us:.1f} per feed, x{p_us / valued_us:.1f} per valued feed")
        print(line)
    # A shape that gives no value past the cut (the list under "items": braces are closed before
    # brackets) has no valued feed to weigh.
    valued = [k for k in CASES if any(h for _, h in mine[k])]
    worst = min(us([t for t, _ in peer[k]]) / us([t for t, h in mine[k] if h]) for k in valued)
    print(f"streaming parser, per valued feed against the peer: worst x{worst:.1f} over {len(valued)} of "
          f"{len(CASES)} cases (goal x{GOAL:.0f}: {'met' if worst >= GOAL else 'NOT met'})")


async def awaited(fn, n=200):
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        await fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", default="/tmp/lc_peer", help="directory langchain-core is installed in")
    ap.add_argument("--before", help="python directory of another build, fed the same buffers beside")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(native_round()))
        return
    sys.path.insert(0, args.peer)
    from langchain_core.output_parsers import JsonOutputParser
    from langchain_core.utils.json import parse_partial_json

    print(f"cpu: {cpu_model()}  python {sys.version.split()[0]}  chunk {CHUNK} bytes, {FEEDS} feeds "
          f"x {REPEATS} repeats  {load_average()}")
    feeds(args.before, parse_partial_json)

    reply = json.dumps({"name": "Alice", "age": 30, "tags": ["a", "b"]})
    native_parser = parser.JsonParser()
    peer_parser = JsonOutputParser()

    async def both():
        n = await awaited(lambda: native_parser.parse(reply))
        p = await awaited(lambda: peer_parser.ainvoke(reply))
        return n, p

    n, p = asyncio.run(both())
    print(f"one awaited parse of {len(reply)} bytes: native JsonParser.parse {n:.1f} us, "
          f"peer JsonOutputParser.ainvoke {p:.1f} us")


if __name__ == "__main__":
    main()
