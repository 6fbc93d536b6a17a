"""Loading one agent folder: AgentLoader.load against python-frontmatter + PyYAML reading the
same files into the same dicts and bullet lists.

Run by hand after `make build`, with the peer installed into a throwaway directory:
    pip install --target /tmp/bench_peers python-frontmatter
    PEER_PATH=/tmp/bench_peers python3 bench/host_loader.py
The fixture agent has agent.yaml, SOUL.md, RULES.md, MEMORY.md, USER.md, 20 skills and 4 hooks.
The peer uses PyYAML's C loader when it is there. One figure: the median microseconds per load of
several interleaved repeats, and the ratio.
"""

import os
import platform
import sys
import tempfile
from pathlib import Path

from _common import cpu_model, medians_us

from nuvro_agents._native import host  # noqa: E402

sys.path.insert(0, os.environ.get("PEER_PATH", "/tmp/bench_peers"))
import frontmatter  # noqa: E402
import yaml  # noqa: E402

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class CHandler(frontmatter.YAMLHandler):
    def load(self, fm, **kwargs):
        return yaml.load(fm, Loader=Loader)


HANDLER = CHandler()


def make_fixture(root):
    d = root / "agents" / "bench"
    (d / "skills").mkdir(parents=True)
    (d / "hooks").mkdir()
    (root / "config.yaml").write_text("version: 1\ndefault_model: mock\n")
    (d / "agent.yaml").write_text(
        "id: bench\nmodel: mock-1\nmax_iterations: 12\ntoken_budget: 16000\ntime_budget_ms: 90000\n"
        "money_budget_usd: 2.5\nskillset_id: bench-set\nskillset_version: 1.4.2\n"
        "tools: [search, calc, notes]\nlimits: {per_turn: 3, burst: 10}\n")
    (d / "SOUL.md").write_text(
        "---\nidentity: Bench\nstyle: {tone: warm, register: formal, verbosity: 3}\n"
        "traits:\n  - {label: curious, weight: 0.8, description: asks}\n  - {label: calm, weight: 0.5, description: steady}\n"
        "metadata: {framework: static}\n---\nA steady helper.\n")
    (d / "RULES.md").write_text("# Rules\n" + "".join(f"- rule number {i}\n" for i in range(12)))
    (d / "MEMORY.md").write_text("".join(f"* fact {i}\n" for i in range(8)))
    (d / "USER.md").write_text("The user likes short answers.\nThey work in finance.\n")
    for i in range(20):
        s = d / "skills" / f"skill-{i:02d}"
        s.mkdir()
        (s / "SKILL.md").write_text(
            f"---\nname: Skill {i}\npriority: {i % 9}\nkeywords: [k{i}, w{i}]\ntool_overlay: [t{i}]\n---\n"
            f"Do the thing number {i}.\nKeep it short.\n")
    for i in range(4):
        (d / "hooks" / f"h{i}.yaml").write_text(
            f"event: on_{i}\nwhen: post\nmatch: {{kind: k{i}}}\ncall: {{builtin: redact_secrets}}\nbudget: {{ms: 50}}\n")
    return d


def bullets(body):
    out = []
    for line in body.split("\n"):
        line = line.strip()
        if len(line) > 1 and line[:2] in ("- ", "* ", "+ ") and line[2:].strip():
            out.append(line[2:].strip())
    return out


def peer_load(d):
    spec = yaml.load((d / "agent.yaml").read_text(), Loader=Loader) or {}
    docs = {name: frontmatter.load(str(d / f"{name}.md"), handler=HANDLER) for name in ("SOUL", "RULES", "MEMORY", "USER")}
    skills = []
    for s in sorted((d / "skills").iterdir()):
        if s.name.startswith(".") or not (s / "SKILL.md").is_file():
            continue
        post = frontmatter.load(str(s / "SKILL.md"), handler=HANDLER)
        skills.append({"id": s.name, "name": post.get("name", s.name), "priority": post.get("priority", 5),
                       "keywords": post.get("keywords") or [], "tool_overlay": post.get("tool_overlay") or [],
                       "body": post.content})
    hooks = []
    for h in sorted((d / "hooks").iterdir()):
        if h.suffix in (".yaml", ".yml"):
            m = yaml.load(h.read_text(), Loader=Loader) or {}
            hooks.append({"event": m.get("event", h.stem), "when": m.get("when", "post"), "match": m.get("match") or {},
                          "call": m.get("call") or {}, "budget": m.get("budget") or {}})
    return {"spec": spec, "persona": docs["SOUL"].metadata, "rules": bullets(docs["RULES"].content),
            "memory_facts": bullets(docs["MEMORY"].content), "user_profile": docs["USER"].content,
            "skills": skills, "hooks": hooks}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        d = make_fixture(root)
        loader = host.AgentLoader(host.HostConfig.load(root))
        a = loader.load("bench")
        p = peer_load(d)
        assert a.definition.spec_yaml == p["spec"]
        assert a.rules == p["rules"] and a.memory_facts == p["memory_facts"]
        assert a.skill_ids == [s["id"] for s in p["skills"]] and len(a.definition.hooks) == len(p["hooks"])
        assert a.definition.soul.frontmatter == p["persona"]

        cases = [("native", lambda: loader.load("bench")), ("peer", lambda: peer_load(d))]
        print(f"{cpu_model()}; Python {platform.python_version()}; build/dev (g++ 12 -O2); PyYAML "
              f"{yaml.__version__} {'C' if Loader is not yaml.SafeLoader else 'pure'} loader; "
              "median of 15 interleaved runs")
        us = medians_us(cases, number=50)
        n, pr = us["native"], us["peer"]
        print(f"  load   native {n:9.1f} us   peer {pr:9.1f} us   ratio {pr / n:5.1f}x")


if __name__ == "__main__":
    main()
