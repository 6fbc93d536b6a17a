"""Recursive character splitting from Python against langchain-text-splitters. Run by hand:

    pip install --target /tmp/peers langchain-text-splitters
    PYTHONPATH=/tmp/peers python3 bench/splitters.py [megabytes]

One seeded text of a few MB (prose with paragraphs, lines and sentences, then a multi-byte
stretch) is split in one run by `recursive_character_splitter(size, overlap).split(doc)` and by
RecursiveCharacterTextSplitter with the same size and overlap and the separators "\\n\\n", "\\n",
". ", " ", "" (1000/200 and 200/0). Ours and the peer take turns over ROUNDS rounds; each time is the
best of a few runs in its round, and the ratio is shown as its median (min, max) over the rounds,
with the load average. Character counts of
the chunks are kept for every run, so a splitter that silently drops or repeats text shows.

For before/after figures from one run, NUVRO_BENCH_BEFORE_MODULE_DIR names the python/ folder of
another build (a copy of main's): that build's splitter takes its turn in the same rounds, and its
ratio is shown beside ours with the before/after ratio.

Where the two algorithms agree (overlap 0, keep_separator=False, strip_whitespace=False, ASCII
without doubled separators, since the peer drops the empty pieces between them) the chunks are
compared one by one on a text of that kind.
"""
import importlib.machinery
import importlib.util
import os
import random
import sys
import time
from pathlib import Path

from _common import load_average, spread  # (puts the dev build on the path)
from nuvro_agents._native import ingest

SEPARATORS = ["\n\n", "\n", ". ", " ", ""]
CONFIGS = [(1000, 200), (200, 0)]
ROUNDS = 7


def load_before():
    """The ingest module of the build in NUVRO_BENCH_BEFORE_MODULE_DIR, loaded beside ours, or None."""
    folder = os.environ.get("NUVRO_BENCH_BEFORE_MODULE_DIR")
    if not folder:
        return None
    path = next(Path(folder, "nuvro_agents").glob("_native*.so"))
    loader = importlib.machinery.ExtensionFileLoader("nuvro_agents._native", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(loader.name, path, loader=loader))
    loader.exec_module(module)
    return module.ingest


def words(rng, n, alphabet="abcdefghijklmnopqrstuvwxyz"):
    return [''.join(rng.choices(alphabet, k=rng.randint(1, 12))) for _ in range(n)]


def prose(rng, n_chars, multibyte=False):
    """Paragraphs of lines of sentences; no separator is ever doubled."""
    vocab = words(rng, 5000)
    if multibyte:
        vocab += words(rng, 2000, "αβγδεζηθικλμνξπρστυφχψω") + words(rng, 1000, "日本語中文字漢") + ["€", "😀x"]
    out, size = [], 0
    while size < n_chars:
        sentence = " ".join(rng.choices(vocab, k=rng.randint(3, 25)))
        out.append(sentence)
        size += len(sentence) + 2
        r = rng.random()
        out.append("\n\n" if r < 0.05 else "\n" if r < 0.15 else ". ")
    return "".join(out[:-1])


def best(fn, runs=3):
    times, result = [], None
    for _ in range(runs):
        result = None  # the previous result is freed outside the timing
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def main():
    mb = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    rng = random.Random(7)
    n = int(mb * 1_000_000)
    text = prose(rng, int(n * 0.8)) + "\n\n" + prose(rng, int(n * 0.2), multibyte=True)
    print(f"text: {len(text):,} characters, {len(text.encode()):,} bytes")
    doc = ingest.Document("bench", text)
    try:
        from langchain_text_splitters import RecursiveCharacterTextSplitter
    except ImportError:
        RecursiveCharacterTextSplitter = None
        print("langchain-text-splitters not found: timing ours only")

    before = load_before()
    before_doc = before.Document("bench", text) if before else None
    ratios, before_ratios = [], []
    for size, overlap in CONFIGS:
        ours_split = ingest.recursive_character_splitter(size, overlap)
        before_split = before.recursive_character_splitter(size, overlap) if before else None
        peer = None
        if RecursiveCharacterTextSplitter:
            peer = RecursiveCharacterTextSplitter(chunk_size=size, chunk_overlap=overlap, separators=SEPARATORS,
                                                  keep_separator=False, strip_whitespace=False)
        per_round, before_round, speedup = [], [], []
        for _ in range(ROUNDS if peer or before else 1):
            if before:
                t_before, before_docs = best(lambda: before_split.split(before_doc), runs=5)
                before_docs = None
            t_ours, docs = best(lambda: ours_split.split(doc), runs=5)
            if before:
                speedup.append(t_before / t_ours)
            if peer:
                t_peer, peer_chunks = best(lambda: peer.split_text(text), runs=5)
                per_round.append(t_peer / t_ours)
                if before:
                    before_round.append(t_peer / t_before)
        chunks = [d.text for d in docs]
        line = (f"{size:5d}/{overlap:<4d} ours {t_ours * 1e3:9.1f} ms  {len(chunks):7,d} chunks "
                f"{sum(map(len, chunks)):11,d} chars")
        if peer:
            ratios.append((size, overlap, per_round))
            line += (f" | peer {t_peer * 1e3:9.1f} ms  {len(peer_chunks):7,d} chunks "
                     f"{sum(map(len, peer_chunks)):11,d} chars (last round) | {spread(per_round)}")
        print(line + f"  ({load_average()})")
        if before:
            same = [d.text for d in before_split.split(before_doc)] == chunks
            line = f"{size:5d}/{overlap:<4d} before {t_before * 1e3:7.1f} ms (last round), after/before speed {spread(speedup)}"
            if peer:
                before_ratios.append((size, overlap, before_round))
                line += f" | before vs peer {spread(before_round)}"
            print(line + f" | chunks {'identical' if same else 'DIFFERENT'}")
            if not same:
                sys.exit(1)

    if RecursiveCharacterTextSplitter:
        ascii_text = prose(random.Random(11), 500_000)
        agree = ingest.Document("agree", ascii_text)
        for size in (50, 200, 1000):
            ours = [d.text for d in ingest.recursive_character_splitter(size, 0).split(agree)]
            peer = RecursiveCharacterTextSplitter(chunk_size=size, chunk_overlap=0, separators=SEPARATORS,
                                                  keep_separator=False, strip_whitespace=False).split_text(ascii_text)
            same = ours == peer
            first = next((i for i, (a, b) in enumerate(zip(ours, peer)) if a != b), min(len(ours), len(peer)))
            print(f"agreement at {size}/0 on {len(ascii_text):,} ASCII characters: "
                  f"{'identical' if same else f'DIFFERENT from chunk {first}'} ({len(ours):,} chunks)")
            if not same:
                sys.exit(1)
        print("note: speed ratios (peer time / ours): " +
              ", ".join(f"{s}/{o} {spread(r)}" for s, o, r in ratios))
        if before_ratios:
            print("note: speed ratios of the before build (peer time / before): " +
                  ", ".join(f"{s}/{o} {spread(r)}" for s, o, r in before_ratios))


if __name__ == "__main__":
    main()
