"""The type stubs: regenerated from the built module they must equal the committed ones, and
mypy --strict accepts the quickstart, every example of the user guide, and every name of every
submodule under both of its spellings against them."""

import ast
import inspect
import json
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "nuvro_agents"
STUBS = PACKAGE / "_native"


def stub_texts(package):
    """Every stub of the package folder: its path there -> its text."""
    return {p.relative_to(package).as_posix(): p.read_text()
            for p in (*package.glob("*.pyi"), *package.glob("_native/*.pyi"))}


def submodules():
    import nuvro_agents._native as native
    return [name for name in native.__all__ if isinstance(getattr(native, name), types.ModuleType)]


def test_the_committed_stubs_are_what_the_generator_writes(tmp_path):
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--out", str(tmp_path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    fresh, kept = stub_texts(tmp_path), stub_texts(PACKAGE)
    assert sorted(fresh) == sorted(kept), "stubs added or removed: run tools/gen_stubs.py"
    stale = [name for name in fresh if fresh[name] != kept[name]]
    assert not stale, f"stale stubs {stale}: run tools/gen_stubs.py"


def test_the_stub_package_is_typed_and_every_submodule_has_a_stub():
    import nuvro_agents._native as native
    assert (PACKAGE / "py.typed").is_file()
    subs = {name for name in native.__all__ if not name.startswith("_")} - {"__version__"}
    assert set(submodules()) == subs
    assert {p.stem for p in STUBS.glob("*.pyi")} == subs | {"__init__"}
    # The package's own spelling of each submodule (nuvro_agents.agent) has its stub too.
    assert {p.stem for p in PACKAGE.glob("*.pyi")} == subs


def test_awaitable_methods_are_typed_as_futures():
    text = (STUBS / "agent.pyi").read_text()
    assert "def run_turn(self, user: str) -> asyncio.Future[TurnResult]: ..." in text
    assert "def load(self) -> asyncio.Future[list[Document]]: ..." in (STUBS / "ingest.pyi").read_text()
    parsers = (STUBS / "parser.pyi").read_text()
    assert parsers.count("def parse(self, raw: str) -> asyncio.Future[") == 6, parsers


def test_plain_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    # Plain: no allowlist, and the submodules imported by their dotted names as the module enters them.
    pytest.importorskip("mypy")
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "nuvro_agents._native"], capture_output=True,
                       text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# Calls the stubs must refuse, each with the argument it gets wrong.
WRONG_CALLS = [
    'ingest.text_loader("a.txt")',                                  # a list of paths is asked
    'agent.AgentSpec("a", 5)',                                      # model is a str
    'callable.with_timeout_(c, "100")',                             # milliseconds is an int
    'observability.jsonl_tracer(3)',                                # path is a str
    'agent.Agent.from_spec(spec, 1, 2, 3)',                         # strategy keys are str
    'retriever.bm25_retriever("doc")',                              # a list of Document
    'parser.output_fixing_parser(p, rm, max_attempts="x")',         # max_attempts is an int
]

# Calls passing a tuple where the module reads a list of str (it takes any sequence but a bare str):
# the stubs must take them too. Each runs as well; a KeyError naming the key shows the tuple was read.
TUPLE_CALLS = [
    ('agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "i", "m", "s", tool_keys=("t",))',
     'no instruction strategy registered with key "i"'),
    ('callable.with_config_(callable.Callable.identity(), tags=("t",))', None),
    ('callable.with_config(callable.Callable.identity(), tags=("t",))', None),
    ('core.MemoryItem("m1", core.MemoryKind.episodic(), core.MemoryNamespace.agent("a1"), {}, tags=("t",))', None),
    ('embed.mock_embedder(4).embed_batch(("a", "b"))', None),
    ('guest.build_guest_toolset("set", "1.0.0", ("t",))', 'no guest tool registered with key "t"'),
    ('host.scaffold_skill(host.AgentPaths(root, "a1"), "s1", "S", keywords=("k",))', None),
    ('ingest.text_loader((path,))', None),
    ('ingest.markdown_loader((path,))', None),
    ('ingest.csv_loader((path,))', None),
    ('ingest.json_loader((path,))', None),
    ('memory.Namespace(("a", "b"))', None),
    ('memory.Namespace.from_parts(("a", "b"))', None),
    ('parser.enum_parser(("a", "b"))', None),
    ('retriever.multi_query_retriever(retriever.bm25_retriever([]), variants=("v",))', None),
    ('skill.Skill("s1", "S", "frag", keywords=("k",))', None),
]

TUPLE_HEAD = """\
from nuvro_agents._native import agent, callable, core, embed, guest, host, ingest, memory, parser, retriever, skill

def calls(root: str, path: str) -> None:
"""

WRONG_HEAD = """\
from nuvro_agents._native import agent, callable, ingest, observability, parser, retriever

def wrong(c: callable.Callable, spec: agent.AgentSpec, p: parser.Parser, rm: parser.RepairModel) -> None:
"""


def spellings_source():
    """Every name of every submodule imported under the package's spelling, and each class found
    to be the same class under both spellings."""
    import nuvro_agents._native as native
    lines, imported = [], []
    for sub in submodules():
        lines += [f"import nuvro_agents.{sub}", f"import nuvro_agents._native.{sub}"]
    for sub in submodules():
        mod = getattr(native, sub)
        for name in dict.fromkeys(mod.__all__):
            lines.append(f"from nuvro_agents.{sub} import {name} as {sub}__{name}")
            imported.append(f"{sub}__{name}")
            if isinstance(getattr(mod, name), type):
                lines += [f"def same__{sub}__{name}(x: nuvro_agents.{sub}.{name}) -> nuvro_agents._native.{sub}.{name}:",
                          "    return x", f"def back__{sub}__{name}(x: nuvro_agents._native.{sub}.{name}) -> {sub}__{name}:",
                          "    return x"]
    lines.append(f"__all__ = {imported!r}")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """One mypy --strict run over the quickstart, every guide example and the wrong calls:
    file name -> the error lines mypy reports for it."""
    pytest.importorskip("mypy")
    tmp = tmp_path_factory.mktemp("mypy")
    files = [ROOT / "examples" / "quickstart.py"]
    fence = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
    for page in sorted((ROOT / "docs" / "guide").glob("*.md")):
        for i, m in enumerate(fence.finditer(page.read_text())):
            f = tmp / f"{page.stem.replace('-', '_')}_{i}.py"
            f.write_text(m.group(1))
            files.append(f)
    wrong = tmp / "wrong_calls.py"
    wrong.write_text(WRONG_HEAD + "".join(f"    {call}\n" for call in WRONG_CALLS))
    tuples = tmp / "tuple_calls.py"
    tuples.write_text(TUPLE_HEAD + "".join(f"    {call}\n" for call, _ in TUPLE_CALLS))
    spellings = tmp / "spellings.py"
    spellings.write_text(spellings_source())
    env = {"MYPYPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin"}
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp / "cache"), *map(str, files), str(wrong), str(tuples),
                        str(spellings)],
                       capture_output=True, text=True, env=env, cwd=tmp)
    errors = {}
    for line in r.stdout.splitlines():
        m = re.match(r"^(.*?\.py):(\d+): error: ", line)
        if m:
            errors.setdefault(Path(m.group(1)).name, []).append((int(m.group(2)), line))
    assert "error:" in r.stdout or r.returncode == 0, r.stdout + r.stderr
    return errors


def test_mypy_strict_accepts_the_quickstart_and_the_guide(mypy_run):
    rest = {name: lines for name, lines in mypy_run.items()
            if name not in ("wrong_calls.py", "tuple_calls.py", "spellings.py")}
    assert not rest, "\n".join(line for lines in rest.values() for _, line in lines)


def test_mypy_strict_refuses_each_wrong_call(mypy_run):
    first = WRONG_HEAD.count("\n") + 1
    flagged = {n for n, _ in mypy_run.get("wrong_calls.py", [])}
    passed = [call for i, call in enumerate(WRONG_CALLS) if first + i not in flagged]
    assert not passed, f"mypy --strict accepts {passed}"


def test_mypy_strict_accepts_both_spellings_of_every_submodule(mypy_run):
    assert not mypy_run.get("spellings.py"), "\n".join(line for _, line in mypy_run["spellings.py"])


def pyright_or_skip():
    """The pyright command, when it is installed and its runtime starts (its first use fetches
    one); the test is skipped otherwise."""
    pytest.importorskip("pyright")
    cmd = [sys.executable, "-m", "pyright"]
    try:
        r = subprocess.run([*cmd, "--version"], capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired:
        pytest.skip("pyright did not start")
    if r.returncode != 0:
        pytest.skip(f"pyright did not start: {(r.stdout + r.stderr).strip()[-300:]}")
    return cmd


def test_pyright_strict_accepts_both_spellings_of_every_submodule(tmp_path):
    cmd = pyright_or_skip()
    (tmp_path / "spellings.py").write_text(spellings_source())
    # A stub with no Python source beside it is what a compiled module has, and _native is a
    # spelling users are given: neither is a fault.
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": [str(ROOT / "python")], "typeCheckingMode": "strict",
        "pythonVersion": f"{sys.version_info.major}.{sys.version_info.minor}",
        "reportMissingModuleSource": False, "reportPrivateUsage": False}))
    r = subprocess.run([*cmd, "--outputjson", "spellings.py"], capture_output=True, text=True, cwd=tmp_path,
                       timeout=240)
    report = json.loads(r.stdout)
    errors = [f"{d['range']['start']['line'] + 1}: {d['message']}" for d in report["generalDiagnostics"]
              if d["severity"] == "error"]
    assert not errors and report["summary"]["filesAnalyzed"] == 1, "\n".join(errors[:20])


def test_mypy_strict_accepts_a_tuple_where_the_module_does(mypy_run):
    assert not mypy_run.get("tuple_calls.py"), "\n".join(line for _, line in mypy_run["tuple_calls.py"])


@pytest.mark.asyncio
@pytest.mark.parametrize("call, missing", TUPLE_CALLS, ids=[c.split("(")[0] for c, _ in TUPLE_CALLS])
async def test_the_module_takes_the_tuple_the_stubs_take(call, missing, tmp_path, empty_registry):
    from nuvro_agents._native import (agent, callable, core, embed, guest, host, ingest, memory,  # noqa: F401
                                      parser, retriever, skill)
    path = tmp_path / "doc.txt"
    path.write_text("text")
    scope = dict(locals(), root=str(tmp_path), path=str(path))
    if missing is not None:
        with pytest.raises(KeyError) as e:
            eval(call, scope)
        assert e.value.args == (missing,)
        return
    result = eval(call, scope)
    if inspect.isawaitable(result):
        result = await result
    assert result is not None


def test_the_imported_package_carries_the_marker_and_the_stubs():
    # A type checker reading the tree the module is imported from (the build tree or the wheel)
    # finds the types there, without MYPYPATH.
    import nuvro_agents

    here = Path(nuvro_agents.__file__).parent
    assert (here / "py.typed").is_file()
    assert stub_texts(here) == stub_texts(PACKAGE)
