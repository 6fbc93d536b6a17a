"""Round trip of a 1 KB JSON payload through the JSON bridge, against plain `json.loads(json.dumps(x))`.

Run by hand after `make build`:  python3 bench/json_bridge.py
The measurements, each the median (min-max) of several repeats, per round trip:
  bridge alone      context._test_json_roundtrip(x): py_to_json then json_to_py (test hook); plain
                    values are walked directly, without text
  text path         context._test_json_roundtrip_text(x): the same through json.dumps / json.loads
                    and the engine's reader and writer, what anything else takes
  MemoryItem        MemoryItem(..., payload=x).payload: the cheapest public call carrying JSON both
                    ways; it also binds five other arguments and reads the clock
  json module       json.loads(json.dumps(x))
"""

import json
import platform
import statistics

from _common import cpu_model, fmt, samples_us

from nuvro_agents._native import context, core  # noqa: E402

PAYLOAD = {
    "id": "msg-0001",
    "role": "assistant",
    "content": "The quick brown fox jumps over the lazy dog. " * 6,
    "tool_calls": [{"name": f"tool_{i}", "arguments": {"query": "weather in Paris", "limit": i, "exact": i % 2 == 0}}
                   for i in range(5)],
    "usage": {"input_tokens": 1234, "output_tokens": 567, "ratio": 0.4594813614262561},
    "tags": ["alpha", "beta", "gamma", "delta", "épsilon"],
    "meta": {"created_ms": 1734000000000, "score": -3.25, "ok": True, "none": None},
}
SIZE = len(json.dumps(PAYLOAD))


def main():
    kind, ns = core.MemoryKind.episodic(), core.MemoryNamespace.agent("a")
    assert context._test_json_roundtrip(PAYLOAD) == json.loads(json.dumps(PAYLOAD))
    cases = [
        ("bridge alone", lambda: context._test_json_roundtrip(PAYLOAD)),
        ("text path", lambda: context._test_json_roundtrip_text(PAYLOAD)),
        ("MemoryItem", lambda: core.MemoryItem("m", kind, ns, PAYLOAD, 1).payload),
        ("MemoryItem, payload None", lambda: core.MemoryItem("m", kind, ns, None, 1).payload),
        ("json module", lambda: json.loads(json.dumps(PAYLOAD))),
    ]
    print(f"payload {SIZE} bytes of JSON text; {cpu_model()}; Python {platform.python_version()}; "
          "build/dev (g++ 12 -O2); median (min-max) of 15 interleaved runs of 5000 calls")
    samples = samples_us(cases)
    base = statistics.median(samples["json module"])
    for name, _ in cases:
        m = statistics.median(samples[name])
        print(f"  {name:<26} {fmt(samples[name])} us  ({m / base:.2f}x json module)")


if __name__ == "__main__":
    main()
