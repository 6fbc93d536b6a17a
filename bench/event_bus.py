"""Events per second through `observability.EventBus` from one Python thread, beside the spans per
second of opentelemetry-sdk doing the like work.

Run by hand after `make build`, with the peer installed out of the tree:
    pip install --target /tmp/otel_bench opentelemetry-sdk
    python3 bench/event_bus.py [/tmp/otel_bench]
Figures (each the median of interleaved bounded rounds; a fresh bus, builders or exporters per
round):
  emit_run, k builders      `bus.emit_run("backpressure", "r")` with k `RunTreeBuilder`s attached,
                            every event filed into one run
  spans, k processors       `tracer.start_span("s").end()` under one parent span, with k
                            `SimpleSpanProcessor(InMemorySpanExporter())`
  emit_tool_invoked, k callbacks   Python callbacks subscribed (each `list.append`)
  C++ emits, k builders     the same events emitted from C++ (`_test_emit_runs`), no Python per event
"""

import statistics
import sys
import time

from _common import cpu_model

from nuvro_agents._native import observability as o  # noqa: E402

ROUND = 20000  # events per round: the builders keep every event, so rounds stay bounded
REPEATS = 7
COUNTS = (0, 1, 8)


def rate(fn):
    t = time.perf_counter()
    fn()
    return ROUND / (time.perf_counter() - t)


def bus_round(k):
    bus = o.EventBus()
    for _ in range(k):
        o.RunTreeBuilder().attach(bus)
    emit = bus.emit_run

    def go():
        for _ in range(ROUND):
            emit("backpressure", "r")
    return go


def callback_round(k):
    bus = o.EventBus()
    for _ in range(k):
        bus.subscribe([].append)
    emit = bus.emit_tool_invoked

    def go():
        for _ in range(ROUND):
            emit("t", 0, 0, True)
    return go


def cpp_round(k):
    bus = o.EventBus()
    for _ in range(k):
        o.RunTreeBuilder().attach(bus)
    return lambda: o._test_emit_runs(bus, ROUND)


def otel_round(k):
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry import trace

    provider = TracerProvider()
    for _ in range(k):
        provider.add_span_processor(SimpleSpanProcessor(InMemorySpanExporter()))
    tracer = provider.get_tracer("bench")
    parent = tracer.start_span("run")
    ctx = trace.set_span_in_context(parent)

    def go():
        for _ in range(ROUND):
            tracer.start_span("s", context=ctx).end()
    return go


def median_rate(make, k):
    return statistics.median(rate(make(k)) for _ in range(REPEATS))


def main():
    peer = None
    if len(sys.argv) > 1:
        sys.path.insert(0, sys.argv[1])
    try:
        import opentelemetry.sdk  # noqa: F401
        peer = otel_round
    except ImportError:
        print("opentelemetry-sdk not found: peer figures skipped")
    print(f"machine: {cpu_model()}, python {sys.version.split()[0]}, {ROUND} events per round")
    print(f"{'count':>5}  {'emit_run/s':>12}  {'otel spans/s':>12}  {'ratio':>6}  {'callbacks/s':>12}  {'C++ emits/s':>12}")
    for k in COUNTS:
        ours = median_rate(bus_round, k)
        theirs = median_rate(peer, k) if peer else float("nan")
        cb = median_rate(callback_round, k)
        cpp = median_rate(cpp_round, k)
        print(f"{k:>5}  {ours:>12,.0f}  {theirs:>12,.0f}  {ours / theirs:>6.1f}  {cb:>12,.0f}  {cpp:>12,.0f}")


if __name__ == "__main__":
    main()
