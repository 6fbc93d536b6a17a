"""Streaming a JSON answer through `parser.StreamingPartialJsonParser` against langchain-core's
partial JSON reading, and one awaited `JsonParser.parse` against `JsonOutputParser.ainvoke`.

Run by hand after `make build`, with langchain-core installed only for this script:
    pip install --target /tmp/lc_peer langchain-core
    python3 bench/parsers.py [--peer /tmp/lc_peer] [--before OTHER_BUILD/python]

A 4 KB and a 32 KB answer are streamed in 16-byte chunks. Per stream:
  native   `feed(chunk)` of one parser: appends and reads the new bytes, building the partial
           value as Python objects
  peer     `parse_partial_json(buffer so far)` after every chunk (what its JsonOutputParser runs
           while streaming), which also builds Python objects
Each figure is the median of several interleaved repeats, per chunk. The count of chunks that gave
a value differs by design: the peer closes open strings and closes containers in nesting order; the
native parser closes no string and closes all braces before all brackets, so while a record inside
the list is open it gives nothing. The answer keyed by id keeps only braces open, so there the native
side builds a value on many chunks as well.

So the ratio compares like with like, per value produced: each side's time for the whole stream
over the number of values it gave (ours still pays for every chunk it read without a value, and
its values are on average no smaller than the peer's, which come after every chunk). It is shown
per repeat as its median (min, max), with the load average.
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
REPEATS = 7


def record(i):
    return {"id": i, "name": f"item {i}", "score": i * 0.5, "ok": i % 2 == 0,
            "note": "short free text, with a comma"}


def answer(size, keyed, ordered=False):
    """A model-like JSON answer of about `size` bytes: small records in a list under "items", or
    (keyed) in an object under their ids, so that only braces are open while it streams. The ids
    are r0, r1, ...; `ordered` pads them (r00000, ...) so that they arrive in byte order."""
    items = {} if keyed else []
    i = 0
    while True:
        if keyed:
            items[f"r{i:05d}" if ordered else f"r{i}"] = record(i)
        else:
            items.append(dict(record(i), tags=["alpha", "beta"]))
        text = json.dumps({"items": items, "total": len(items)}, indent=2)
        if len(text) >= size:
            return text
        i += 1


def chunks_of(text):
    return [text[i:i + CHUNK] for i in range(0, len(text), CHUNK)]


def stream_native(chunks):
    p = parser.StreamingPartialJsonParser()
    hits = []
    t = time.perf_counter()
    for i, c in enumerate(chunks):
        if p.feed(c) is not None:
            hits.append(i)
    return time.perf_counter() - t, hits


def stream_peer(chunks, parse_partial_json):
    buf = ""
    hits = 0
    t = time.perf_counter()
    for c in chunks:
        buf += c
        if parse_partial_json(buf) is not None:
            hits += 1
    return time.perf_counter() - t, hits


def median_us(samples, n):
    return statistics.median(samples) / n * 1e6


async def awaited(fn, n=200):
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        await fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e6


# The shapes streamed long, by the name they are reported under: answer()'s keyed and ordered.
SHAPES = {"list of records": (False, False), "records by id": (True, False), "ids in order": (True, True)}
LONG = tuple((shape, size) for shape in SHAPES for size in (32 * 1024, 256 * 1024))


def long_cpu(shape, size, repeats):
    chunks = chunks_of(answer(size, *SHAPES[shape]))
    cpu = []
    for _ in range(repeats):
        t = time.process_time()
        stream_native(chunks)
        cpu.append(time.process_time() - t)
    return len(chunks), cpu


def long_streams(before, rounds=3):
    """A long answer, ours alone (the peer reads the whole buffer per chunk, minutes at this size):
    the CPU time of the whole stream shows whether a feed costs its new bytes or the buffer. With
    `before` (the python directory of another build) that build streams the same answers in a child
    interpreter, the two taking turns.

    Dicts from the engine list their keys in byte order, so an object's value handed out after a
    member whose key sorts before others is a dict built anew (a dict keeps insertion order); and
    each value handed out is a new outer dict. Both cost the members so far. Ids that arrive in byte
    order leave only the second cost, which shows how the two share the time."""
    env = dict(os.environ, NUVRO_BENCH_MODULE_DIR=before) if before else None
    mine = {k: [] for k in LONG}
    theirs = {k: [] for k in LONG}
    counts = {}
    for _ in range(rounds):
        for k in LONG:
            counts[k], cpu = long_cpu(*k, 1)
            mine[k] += cpu
        if before:
            r = subprocess.run([sys.executable, __file__, "--long-child"], env=env, capture_output=True,
                               text=True, check=True)
            for k, v in zip(LONG, json.loads(r.stdout)):
                theirs[k].append(v)
    for label, figures in (("native", mine), ("before", theirs)):
        if not figures[LONG[0]]:
            continue
        for shape, size in LONG:
            cpu = figures[shape, size]
            print(f"long stream, {label:6s} {shape:15s} {size // 1024:4d} KB, {counts[shape, size]} "
                  f"chunks: {statistics.median(cpu) * 1e3:9.1f} ms CPU (min {min(cpu) * 1e3:.1f}, "
                  f"max {max(cpu) * 1e3:.1f})")
        for shape in SHAPES:
            ratio = statistics.median(figures[shape, 256 * 1024]) / statistics.median(figures[shape, 32 * 1024])
            print(f"long stream, {label:6s} {shape:15s} 256 KB / 32 KB: x{ratio:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", default="/tmp/lc_peer", help="directory langchain-core is installed in")
    ap.add_argument("--before", help="python directory of another build, streamed beside in the long run")
    ap.add_argument("--long-child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.long_child:
        print(json.dumps([long_cpu(*k, 1)[1][0] for k in LONG]))
        return
    sys.path.insert(0, args.peer)
    from langchain_core.output_parsers import JsonOutputParser
    from langchain_core.utils.json import parse_partial_json

    print(f"cpu: {cpu_model()}  python {sys.version.split()[0]}  chunk {CHUNK} bytes  {load_average()}")
    for keyed, size in ((False, 4 * 1024), (False, 32 * 1024), (True, 4 * 1024), (True, 32 * 1024)):
        text = answer(size, keyed)
        chunks = chunks_of(text)
        native, peer, ratios = [], [], []
        for _ in range(REPEATS):
            dt, native_hits = stream_native(chunks)
            native.append(dt)
            dt, peer_hits = stream_peer(chunks, parse_partial_json)
            peer.append(dt)
            ratios.append((peer[-1] / max(peer_hits, 1)) / (native[-1] / max(len(native_hits), 1)))
        n_us, p_us = median_us(native, len(chunks)), median_us(peer, len(chunks))
        shape = "records by id" if keyed else "list of records"
        print(f"{shape:15s} {len(text):6d} bytes, {len(chunks)} chunks: native {n_us:8.1f} us/chunk, "
              f"{len(native_hits)} values; peer {p_us:8.1f} us/chunk, {peer_hits} values; per value "
              f"x{statistics.median(ratios):.1f} (min {min(ratios):.1f}, max {max(ratios):.1f}); per chunk "
              f"x{p_us / n_us:.1f}")

    long_streams(args.before)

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
