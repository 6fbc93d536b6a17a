"""Host tools beside their peers: `Scheduler.fire_due` over 1,000 entries none of which is due,
beside `schedule.run_pending()` over 1,000 hourly jobs; 10,000 `EventLog.emit`s of a 200-byte
payload beside `jsonlines.open(path, "a")` per record; `read_all` of those records beside reading
the peer's file with `jsonlines.open(path)`.

The peers are not dependencies: install them for the run only, e.g.
  pip install --target /tmp/peers schedule jsonlines
  PYTHONPATH=/tmp/peers python3 bench/host_tools.py
"""

import os
import statistics
import tempfile
import time

import _common
from nuvro_agents._native import host

import jsonlines
import schedule

N_ENTRIES = 1000
N_EMITS = 10000
PAYLOAD = {"text": "x" * 170, "n": 1}  # 200 bytes as compact JSON with the key names


def fire_due_cases():
    s = host.Scheduler()
    for i in range(N_ENTRIES):
        s.register(host.CronEntry(f"c{i}", "every:1h", {"tool": "t"}))
    sched = schedule.Scheduler()
    for _ in range(N_ENTRIES):
        sched.every().hour.do(lambda: None)
    return [("Scheduler.fire_due", s.fire_due), ("schedule.run_pending", sched.run_pending)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    print(_common.cpu_model())
    fire = _common.samples_us(fire_due_cases(), number=200, repeat=15)
    for name, samples in fire.items():
        print(f"{name:24s} {_common.fmt(samples)} us per call ({N_ENTRIES} entries, none due)")
    ratio = statistics.median(fire["schedule.run_pending"]) / statistics.median(fire["Scheduler.fire_due"])
    print(f"fire_due speed-up: {ratio:.1f}x")

    with tempfile.TemporaryDirectory() as d:
        ours, peer = os.path.join(d, "ours.jsonl"), os.path.join(d, "peer.jsonl")
        log = host.EventLog(ours)

        def emit_all():
            for _ in range(N_EMITS):
                log.emit("bench", PAYLOAD)

        def peer_all():
            for _ in range(N_EMITS):
                with jsonlines.open(peer, "a") as w:
                    w.write({"ts_ms": 0, "kind": "bench", "agent_id": None, "payload": PAYLOAD})

        rounds = [(timed(emit_all), timed(peer_all)) for _ in range(3)]
        e = sorted(r[0] for r in rounds)[1]
        p = sorted(r[1] for r in rounds)[1]
        print(f"emit x{N_EMITS}: {e * 1e3:.1f} ms; jsonlines per record: {p * 1e3:.1f} ms ({p / e:.2f}x)")

        def read_ours():
            return log.read_all()

        def read_peer():
            with jsonlines.open(peer) as r:
                return list(r)

        reads = [(timed(read_ours), timed(read_peer)) for _ in range(3)]
        ro = sorted(r[0] for r in reads)[1]
        rp = sorted(r[1] for r in reads)[1]
        print(f"read_all of {3 * N_EMITS} records: {ro * 1e3:.1f} ms; jsonlines reading: {rp * 1e3:.1f} ms "
              f"(no target; the JSON bridge's cost)")


if __name__ == "__main__":
    main()
