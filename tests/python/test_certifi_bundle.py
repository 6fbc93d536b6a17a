"""tools/certifi_bundle.py, which finds the TLS roots the build compiles in: the installed certifi's
cacert.pem only when its content is the pinned release's, else a copy fetched from the package index
and checked the same way, else a refusal that names the mismatch. pip here reaches only a local
folder (no index), so nothing goes to the network."""

import base64
import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "tools" / "certifi_bundle.py"


@pytest.fixture(scope="module")
def local_ca(tmp_path_factory):
    """A self-signed CA certificate (PEM) of the kind a machine adds to its own trust."""
    d = tmp_path_factory.mktemp("local-ca")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=a CA local to the build machine", "-days", "2", "-keyout", d / "key.pem",
                    "-out", d / "ca.pem"], check=True, capture_output=True)
    return (d / "ca.pem").read_bytes()


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _install_fake_certifi(site, version, cacert, recorded):
    """A certifi package with its dist-info in `site`, as pip leaves it, whose RECORD names `recorded`
    (the content it was installed with) while cacert.pem holds `cacert`."""
    (site / "certifi").mkdir(parents=True)
    (site / "certifi" / "__init__.py").write_text(
        "import os\n\ndef where():\n    return os.path.join(os.path.dirname(__file__), 'cacert.pem')\n")
    (site / "certifi" / "cacert.pem").write_bytes(cacert)
    info = site / f"certifi-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: certifi\nVersion: {version}\n")
    (info / "RECORD").write_text(f"certifi/__init__.py,,\ncertifi/cacert.pem,{_record_hash(recorded)},{len(recorded)}\n"
                                 f"certifi-{version}.dist-info/METADATA,,\ncertifi-{version}.dist-info/RECORD,,\n")


def _wheel_of(links, version, cacert):
    """A certifi wheel in the folder `links` that pip offers instead of the index."""
    info = f"certifi-{version}.dist-info"
    files = {"certifi/__init__.py": b"", "certifi/cacert.pem": cacert,
             f"{info}/METADATA": f"Metadata-Version: 2.1\nName: certifi\nVersion: {version}\n".encode(),
             f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = "".join(f"{name},{_record_hash(data)},{len(data)}\n" for name, data in files.items()) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(links / f"certifi-{version}-py3-none-any.whl", "w") as whl:
        for name, data in files.items():
            whl.writestr(name, data)
        whl.writestr(f"{info}/RECORD", record)


# installed: the certifi on the helper's path (None: none); offered: what the local index serves
# (None: nothing). Content names: "pinned" (the release's cacert.pem), "added" (the same with a
# local CA appended). Cases that need no pip run with -S (PYTHONPATH alone, no site-packages), so
# the interpreter's own certifi and its site hooks stay out. The outcome is the path printed, or the
# refusal.
CASES = [
    # (id, installed version, installed content, fetch, offered content, outcome)
    ("pinned-installed", "pin", "pinned", True, None, "installed"),
    ("added-after-install-no-fetch", "pin", "added", False, None, "refused"),
    ("added-after-install-nothing-to-fetch", "pin", "added", True, None, "refused"),
    ("added-after-install-fetched-pinned", "pin", "added", True, "pinned", "fetched"),
    ("added-after-install-fetched-added", "pin", "added", True, "added", "refused"),
    ("another-version-fetched-pinned", "2020.1.1", "pinned", True, "pinned", "fetched"),
    ("another-version-no-fetch", "2020.1.1", "pinned", False, None, "refused"),
    ("not-installed-no-fetch", None, None, False, None, "refused"),
]


def _env(site, links):
    return {**os.environ, "PYTHONPATH": str(site), "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(links),
            "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1"}


@pytest.mark.parametrize("installed_version, installed, fetch, offered, outcome",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_only_the_pinned_content_is_given(tmp_path, pinned_certifi, local_ca, installed_version, installed, fetch,
                                          offered, outcome):
    contents = {"pinned": pinned_certifi.content, "added": pinned_certifi.content + local_ca}
    site, links, fetch_dir = tmp_path / "site", tmp_path / "links", tmp_path / "build" / "certifi"
    site.mkdir()
    links.mkdir()
    if installed is not None:
        version = pinned_certifi.version if installed_version == "pin" else installed_version
        _install_fake_certifi(site, version, contents[installed], recorded=pinned_certifi.content)
    if offered is not None:
        _wheel_of(links, pinned_certifi.version, contents[offered])
    flags = [] if offered is not None or (fetch and installed == "added") else ["-S"]
    args = [sys.executable, *flags, str(HELPER), "--fetch-dir", str(fetch_dir)] + ([] if fetch else ["--no-fetch"])
    r = subprocess.run(args, capture_output=True, text=True, env=_env(site, links), timeout=120)

    if outcome == "refused":
        assert r.returncode == 1 and r.stdout == "", (r.stdout, r.stderr)
        assert not (fetch_dir / "cacert.pem").exists()
        if installed == "added":
            # The refusal names the file and both digests (of the file as the helper read it).
            cacert = site / "certifi" / "cacert.pem"
            assert f"{cacert} has sha256 {hashlib.sha256(cacert.read_bytes()).hexdigest()}" in r.stderr, r.stderr
            assert pinned_certifi.sha256 in r.stderr, r.stderr
        if offered == "added":
            whl = links.parent / "build" / "certifi" / "download" / f"certifi-{pinned_certifi.version}-py3-none-any.whl"
            found = hashlib.sha256(contents["added"]).hexdigest()
            assert f"certifi/cacert.pem of {whl} has sha256 {found}" in r.stderr, r.stderr
        return
    assert r.returncode == 0, r.stderr
    printed = Path(r.stdout.strip())
    expected = site / "certifi" / "cacert.pem" if outcome == "installed" else fetch_dir / "cacert.pem"
    assert printed == expected
    assert printed.read_bytes() == pinned_certifi.content


def test_a_fetched_copy_is_used_again_without_fetching(tmp_path, pinned_certifi, local_ca):
    # A configure run after the first finds the copy it fetched, with no package index at all.
    site, links, fetch_dir = tmp_path / "site", tmp_path / "links", tmp_path / "certifi"
    site.mkdir()
    links.mkdir()
    _install_fake_certifi(site, pinned_certifi.version, pinned_certifi.content + local_ca, pinned_certifi.content)
    _wheel_of(links, pinned_certifi.version, pinned_certifi.content)
    env = _env(site, links)
    run = [sys.executable, str(HELPER), "--fetch-dir", str(fetch_dir)]
    first = subprocess.run(run, capture_output=True, text=True, env=env, timeout=120)
    assert first.returncode == 0, first.stderr
    again = subprocess.run([*run, "--no-fetch"], capture_output=True, text=True, env=env, timeout=120)
    assert again.returncode == 0, again.stderr
    assert again.stdout == first.stdout == f"{fetch_dir / 'cacert.pem'}\n"
    # A fetched copy changed since is not taken either.
    (fetch_dir / "cacert.pem").write_bytes(pinned_certifi.content + local_ca)
    changed = subprocess.run([*run, "--no-fetch"], capture_output=True, text=True, env=env, timeout=120)
    assert changed.returncode == 1 and changed.stdout == "", changed.stdout
