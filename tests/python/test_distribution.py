"""What a user of a fresh clone relies on: the README's quickstart prints what the README says, and the
built module resolves every symbol it needs from the libraries it names; the package exports the
module's submodules and its exception family, whose errors cross process boundaries as themselves."""

import builtins
import concurrent.futures
import importlib.metadata
import multiprocessing
import os
import pickle
import re
import shutil
import subprocess
import sys
import tomllib
import types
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


# ---- the package face: what `nuvro_agents` itself exports -------------------------------------

def _family():
    """Every class the module qualifies as `nuvro_agents.X`, found through its submodules."""
    found = {}
    for name in native.__all__:
        sub = getattr(native, name)
        for value in vars(sub).values() if isinstance(sub, types.ModuleType) else ():
            if isinstance(value, type) and value.__module__ == "nuvro_agents":
                found[value.__qualname__] = value
    return found


FAMILY = _family()


def test_the_family_is_found():
    assert {"AgentError", "MemoryError", "CacheError"} <= set(FAMILY)
    assert all(issubclass(cls, BaseException) for cls in FAMILY.values())


def test_the_package_exports_every_submodule_and_the_exception_family():
    import nuvro_agents
    subs = [name for name in native.__all__ if name != "__version__"]
    assert [name for name in subs if getattr(nuvro_agents, name, None) is not getattr(native, name)] == []
    assert [name for name, cls in FAMILY.items() if getattr(nuvro_agents, name, None) is not cls] == []
    from nuvro_agents import agent, errors  # noqa: F401  (the form users write)
    assert agent is native.agent
    # A star import brings all of it but what would rebind a builtin (callable, eval, MemoryError).
    assert set(nuvro_agents.__all__) == ({"__version__", *subs, *FAMILY} - set(dir(builtins)))


SUBMODULES = sorted(name for name in native.__all__ if isinstance(getattr(native, name), types.ModuleType))


@pytest.mark.parametrize("first", [
    "from nuvro_agents._native.agent import AgentSpec",
    "import nuvro_agents.agent",
    "import nuvro_agents._native.errors",
    "from nuvro_agents.tool import ToolDescriptor",
])
def test_every_submodule_imports_by_both_dotted_names(first, run_fresh):
    # The first import of a fresh interpreter takes the path through the parent package; the rest
    # find what that import entered.
    r = run_fresh(f"""{first}
import importlib, json, nuvro_agents._native as native
wrong = []
for name in {SUBMODULES!r}:
    for dotted in (f"nuvro_agents._native.{{name}}", f"nuvro_agents.{{name}}"):
        if importlib.import_module(dotted) is not getattr(native, name):
            wrong.append(dotted)
print(json.dumps(wrong))
""")
    assert r.stdout.strip() == "[]"


@pytest.mark.parametrize("name", SUBMODULES)
def test_a_submodule_entered_by_its_dotted_names_keeps_its_own(name):
    import nuvro_agents
    sub = getattr(native, name)
    assert sys.modules[f"nuvro_agents._native.{name}"] is sys.modules[f"nuvro_agents.{name}"] is sub
    assert getattr(nuvro_agents, name) is sub and sub.__name__ == name


def test_the_packages_help_names_every_submodule():
    import pydoc

    import nuvro_agents
    text = pydoc.render_doc(nuvro_agents, renderer=pydoc.plaintext)
    listed = re.search(r"Submodules[^\n]*:\n((?:\s+\w+\n)+)", text)
    assert listed, text[:2000]
    assert listed.group(1).split() == SUBMODULES


@pytest.mark.parametrize("name", sorted(FAMILY))
def test_an_exception_round_trips_through_pickle(name):
    cls = FAMILY[name]
    err = pickle.loads(pickle.dumps(cls("it broke", 7)))
    assert type(err) is cls and err.args == ("it broke", 7)
    assert pickle.loads(pickle.dumps(cls)) is cls


def _raise(name, text):
    raise _family()[name](text)


def test_an_error_raised_in_a_worker_process_arrives_as_itself():
    # A fresh interpreter per worker: nothing of this process (its runtimes' threads) is forked.
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        futures = {name: pool.submit(_raise, name, f"from the worker: {name}") for name in FAMILY}
        for name, future in futures.items():
            err = future.exception(timeout=120)
            assert type(err) is FAMILY[name], repr(err)
            assert err.args == (f"from the worker: {name}",)


# ---- one version, and the metadata the wheel carries -------------------------------------------

def _source_version():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]


def _installed_distribution():
    """The distribution the imported package was installed from (a wheel), or None for a build tree."""
    import nuvro_agents
    try:
        dist = importlib.metadata.distribution("nuvro_agents")
    except importlib.metadata.PackageNotFoundError:
        return None
    home = Path(dist.locate_file("")).resolve()
    return dist if Path(nuvro_agents.__file__).resolve().is_relative_to(home) else None


def test_the_package_and_the_module_carry_the_version_of_the_one_source():
    import nuvro_agents
    assert re.fullmatch(r"\d+\.\d+\.\d+", _source_version())
    assert nuvro_agents.__version__ == native.__version__ == _source_version()


@pytest.mark.skipif(_installed_distribution() is None, reason="runs against an installed wheel (make wheel)")
def test_the_installed_metadata_is_the_sources():
    dist = _installed_distribution()
    assert dist.version == _source_version()
    meta = dist.metadata
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == (ROOT / "README.md").read_text().strip()
    classifiers = meta.get_all("Classifier")
    assert {"Programming Language :: Python :: 3.11", "Programming Language :: Python :: 3.12",
            "Programming Language :: Python :: 3.13", "Programming Language :: C++",
            "Operating System :: POSIX :: Linux"} <= set(classifiers)
    files = {str(f) for f in dist.files}
    assert "nuvro_agents/py.typed" in files and "nuvro_agents/_native/__init__.pyi" in files


_SONAME_OF_BUNDLED = re.compile(r"(.+)-[0-9a-f]{8}(\.so(?:\.[0-9.]+)?)$")


@pytest.mark.skipif(_installed_distribution() is None, reason="runs against an installed wheel (make wheel)")
def test_every_bundled_library_has_its_licence_in_the_dist_info():
    # The repaired wheel carries the libraries the module links (nuvro_agents.libs, named
    # NAME-HASH.so.N), each under its own licence: one licence file per library, by its soname.
    dist = _installed_distribution()
    libs = Path(dist.locate_file("nuvro_agents.libs"))
    bundled = sorted(p.name for p in libs.iterdir()) if libs.is_dir() else []
    assert bundled, f"no libraries in {libs}"
    licences = {Path(str(f)).name: f for f in dist.files if Path(str(f)).parent.name == "licenses"
                and Path(str(f)).parent.parent.name.endswith(".dist-info")}
    missing, empty = [], []
    for name in bundled:
        m = _SONAME_OF_BUNDLED.fullmatch(name)
        assert m, name
        licence = licences.get(f"{m.group(1)}{m.group(2)}.copyright")
        if licence is None:
            missing.append(name)
        elif not re.search(r"copyright|licen[cs]e", Path(licence.locate()).read_text(), re.I):
            empty.append(name)
    assert not missing and not empty, {"missing": missing, "without a licence text": empty, "have": sorted(licences)}


def _elf_sections(path):
    """The section names of an ELF64 little-endian file."""
    import struct
    data = Path(path).read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", "not an ELF64 little-endian file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off, strtab_size = headers[shstrndx][4], headers[shstrndx][5]
    names = data[strtab_off:strtab_off + strtab_size]
    return {names[h[0]:names.index(b"\0", h[0])].decode() for h in headers}


@pytest.mark.skipif(_installed_distribution() is None, reason="runs against an installed wheel (make wheel)")
def test_the_installed_module_is_stripped():
    # The symbol table alone is about 11 MB of the module; nothing at run time reads it.
    sections = _elf_sections(native.__file__)
    assert {".text", ".dynsym"} <= sections
    assert not {s for s in sections if s in (".symtab", ".strtab") or s.startswith(".debug")}, sorted(sections)
    size = os.path.getsize(native.__file__)
    assert size < 20 * 2**20, f"the installed module is {size / 2**20:.1f} MiB"


def _pem_bodies(data):
    """The base64 body of each PEM certificate in `data` (bytes), whitespace removed."""
    found = re.findall(rb"-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\s]+)-----END CERTIFICATE-----", data)
    return [re.sub(rb"\s", b"", body) for body in found]


def test_the_compiled_in_roots_are_the_pinned_certifi_list(pinned_certifi):
    # Held against the pinned release's content, not against whatever file the build read: an
    # installed certifi can carry certificates added to it after installation.
    bundle = _pem_bodies(pinned_certifi.content)
    compiled = _pem_bodies(Path(native.__file__).read_bytes())
    assert len(bundle) > 100 and len(set(bundle)) == len(bundle)
    assert sorted(compiled) == sorted(bundle)
