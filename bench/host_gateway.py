"""Round trips to a running agent: Gateway.handle against a pykka ThreadingActor answering the
same preview text through ask.

Run by hand after `make build`, with pykka installed into a throwaway directory:
    pip install --target /tmp/bench_peers pykka
    PEER_PATH=/tmp/bench_peers python3 bench/host_gateway.py
The agent has agent.yaml, a SOUL.md and a few rules; both sides route nothing but the pinned
agent. Round trips per second (median of interleaved repeats), and the ratio of the two sides
round by round: its median, minimum and maximum, with the machine's load average.
NUVRO_BENCH_MODULE_DIR runs another build (see _common.py), for before and after figures.
"""

import os
import platform
import statistics
import sys
import tempfile
from pathlib import Path

from _common import cpu_model, load_average, samples_us, spread

from nuvro_agents._native import host  # noqa: E402

sys.path.insert(0, os.environ.get("PEER_PATH", "/tmp/bench_peers"))
import pykka  # noqa: E402


class PreviewActor(pykka.ThreadingActor):
    def __init__(self, loaded):
        super().__init__()
        self.loaded = loaded

    def preview(self, user_message):
        return host.render_chat_preview(self.loaded, user_message)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        d = root / "agents" / "bench"
        d.mkdir(parents=True)
        (d / "agent.yaml").write_text("model: mock-1\n")
        (d / "SOUL.md").write_text("---\nidentity: Bench\nstyle: {tone: warm}\n---\n")
        (d / "RULES.md").write_text("- be brief\n- be kind\n")
        config = host.HostConfig.load(root)
        runtime = host.HostRuntime.start(config)
        gateway = host.Gateway(runtime, host.AgentRouter("bench"))
        loaded = host.AgentLoader(config).load("bench")
        peer = PreviewActor.start(loaded).proxy()
        try:
            assert gateway.handle("web", "u1", "hello") == peer.preview("hello").get()
            cases = [("native", lambda: gateway.handle("web", "u1", "hello")),
                     ("peer", lambda: peer.preview("hello").get())]
            print(f"{cpu_model()}; Python {platform.python_version()}; build/dev (g++ 12 -O2); pykka 4; "
                  f"15 interleaved rounds of 2000 calls; {load_average()}")
            us = samples_us(cases, number=2000)
            n, p = statistics.median(us["native"]), statistics.median(us["peer"])
            print(f"  handle native {1e6 / n:9.0f}/s ({n:6.1f} us)   peer {1e6 / p:9.0f}/s ({p:6.1f} us)")
            print(f"  ratio peer/native per round: {spread([b / a for a, b in zip(us['native'], us['peer'])])}")
        finally:
            pykka.ActorRegistry.stop_all()
            runtime.shutdown()


if __name__ == "__main__":
    main()
