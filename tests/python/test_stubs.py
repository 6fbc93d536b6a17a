"""The type stubs: regenerated from the built module they must equal the committed ones, and
mypy --strict accepts the quickstart and every example of the user guide against them."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "nuvro_agents" / "_native"


def test_the_committed_stubs_are_what_the_generator_writes(tmp_path):
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--out", str(tmp_path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    fresh = {p.name: p.read_text() for p in tmp_path.glob("*.pyi")}
    kept = {p.name: p.read_text() for p in STUBS.glob("*.pyi")}
    assert sorted(fresh) == sorted(kept), "stubs added or removed: run tools/gen_stubs.py"
    stale = [name for name in fresh if fresh[name] != kept[name]]
    assert not stale, f"stale stubs {stale}: run tools/gen_stubs.py"


def test_the_stub_package_is_typed_and_every_submodule_has_a_stub():
    import nuvro_agents._native as native
    assert (ROOT / "python" / "nuvro_agents" / "py.typed").is_file()
    subs = {name for name in native.__all__ if not name.startswith("_")} - {"__version__"}
    assert {p.stem for p in STUBS.glob("*.pyi")} == subs | {"__init__"}


def test_awaitable_methods_are_typed_as_futures():
    text = (STUBS / "agent.pyi").read_text()
    assert "def run_turn(self, user: Any) -> asyncio.Future[TurnResult]: ..." in text
    assert "def load(self) -> asyncio.Future[list[Document]]: ..." in (STUBS / "ingest.pyi").read_text()


def test_mypy_strict_accepts_the_quickstart_and_the_guide(tmp_path):
    pytest.importorskip("mypy")
    files = [ROOT / "examples" / "quickstart.py"]
    fence = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
    for page in sorted((ROOT / "docs" / "guide").glob("*.md")):
        for i, m in enumerate(fence.finditer(page.read_text())):
            f = tmp_path / f"{page.stem.replace('-', '_')}_{i}.py"
            f.write_text(m.group(1))
            files.append(f)
    env = {"MYPYPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin"}
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), *map(str, files)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
