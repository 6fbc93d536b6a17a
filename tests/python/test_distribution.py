"""What a user of a fresh clone relies on: the README's quickstart prints what the README says, and the
built module resolves every symbol it needs from the libraries it names."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import nuvro_agents._native as native

ROOT = Path(__file__).resolve().parents[2]


def readme_output_block():
    text = (ROOT / "README.md").read_text()
    m = re.search(r"It prints:\s*```text\n(.*?)```", text, re.S)
    assert m, "README.md has no ```text block after 'It prints:'"
    return m.group(1)


def test_the_readme_shows_the_quickstart_as_it_is():
    text = (ROOT / "README.md").read_text()
    m = re.search(r"## Quickstart.*?```python\n(.*?)```", text, re.S)
    assert m, "README.md has no python block under Quickstart"
    source = (ROOT / "examples" / "quickstart.py").read_text()
    assert m.group(1) == source[source.index("import asyncio"):]


def test_quickstart_prints_the_readme_block():
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert r.stdout == readme_output_block()


def _nm(path, *flags, kinds=None):
    """The dynamic symbols of `path` (without their version), of the nm kinds given (all by default)."""
    out = subprocess.run(["nm", "-D", *flags, path], capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    return {row[-1].split("@")[0] for row in rows if kinds is None or row[-2] in kinds}


def _needed_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    # "name => /path (addr)" for each library, "/path (addr)" for the dynamic loader itself.
    return [m.group(1) for m in re.finditer(r"(?:=> |^\s*)(/\S+) \(0x", out, re.M)]


@pytest.mark.skipif(shutil.which("nm") is None or shutil.which("ldd") is None, reason="needs binutils' nm and ldd")
def test_every_undefined_symbol_of_the_module_is_defined_by_a_library_it_loads():
    # A C function declared without C linkage compiles to a mangled name that no library defines: the
    # module then links but fails to import (or a test executable fails to link).
    module = native.__file__
    undefined = _nm(module, "--undefined-only", kinds={"U"})  # weak ones may stay unresolved
    defined = set()
    for lib in [*_needed_libraries(module), os.path.realpath(sys.executable)]:
        defined |= _nm(lib, "--defined-only")
    # The interpreter's own C API may come from a shared libpython instead of the executable.
    unresolved = {s for s in undefined - defined if not s.startswith(("Py", "_Py"))}
    assert not unresolved, sorted(unresolved)
