#!/usr/bin/env python3
"""Prints the path of a cacert.pem whose content is the pinned certifi release's, for the build to
compile in as the TLS roots; fails naming the mismatch when there is none.

The pin is pyproject.toml's: the version in the build requirements, and the sha256 of that release's
cacert.pem in [tool.nuvro_agents]. The installed certifi is taken when it is that version and its
file that content (an installed copy can have had certificates added since, which the build machine
alone trusts). Else a copy fetched earlier into --fetch-dir, else (unless --no-fetch) the pinned
release's wheel is downloaded there with pip and its cacert.pem taken out, checked the same way.

    certifi_bundle.py --fetch-dir BUILD/certifi [--no-fetch]
"""

import argparse
import hashlib
import importlib.metadata
import os
import subprocess
import sys
import tempfile
import tomllib
import zipfile
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


class Refused(Exception):
    pass


def pins():
    project = tomllib.loads(PYPROJECT.read_text())
    versions = [r.split("==", 1)[1] for r in project["build-system"]["requires"] if r.startswith("certifi==")]
    digest = project.get("tool", {}).get("nuvro_agents", {}).get("certifi-cacert-sha256")
    if len(versions) != 1 or not digest:
        raise Refused(f"{PYPROJECT} pins no certifi==VERSION in its build requirements and "
                      "certifi-cacert-sha256 in [tool.nuvro_agents]")
    return versions[0], digest


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def mismatch(where, data, version, digest):
    return f"{where} has sha256 {sha256(data)}, not {digest} (cacert.pem of certifi {version})"


def installed(version, digest):
    """The installed cacert.pem if it is the pinned content, else why not."""
    try:
        dist = importlib.metadata.distribution("certifi")
    except importlib.metadata.PackageNotFoundError:
        return None, f"{sys.executable} has no certifi"
    if dist.version != version:
        return None, f"{sys.executable} has certifi {dist.version}, not {version}"
    files = [f for f in dist.files or () if f.name == "cacert.pem" and f.parent.name == "certifi"]
    if not files:
        return None, f"certifi {version} of {sys.executable} lists no certifi/cacert.pem"
    path = Path(files[0].locate())
    try:
        data = path.read_bytes()
    except OSError as e:
        return None, f"{path}: {e.strerror}"
    if sha256(data) != digest:
        return None, mismatch(path, data, version, digest)
    return path, None


def fetch(version, digest, fetch_dir):
    """Downloads the pinned release's wheel (a wheel only: an sdist would run its build code) and
    writes its cacert.pem to fetch_dir when that is the pinned content."""
    download = fetch_dir / "download"
    download.mkdir(parents=True, exist_ok=True)
    pip = [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:", "--disable-pip-version-check",
           "-q", "-d", str(download), f"certifi=={version}"]
    r = subprocess.run(pip, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Refused(f"downloading certifi=={version} failed: {' '.join(pip)}\n{r.stdout.strip()}")
    wheels = sorted(download.glob(f"certifi-{version}-*.whl"))
    if not wheels:
        raise Refused(f"pip downloaded no certifi-{version} wheel into {download}")
    with zipfile.ZipFile(wheels[0]) as whl:
        try:
            data = whl.read("certifi/cacert.pem")
        except KeyError:
            raise Refused(f"{wheels[0]} holds no certifi/cacert.pem") from None
    if sha256(data) != digest:
        raise Refused(mismatch(f"certifi/cacert.pem of {wheels[0]}", data, version, digest))
    out = fetch_dir / "cacert.pem"
    with tempfile.NamedTemporaryFile(dir=fetch_dir, delete=False) as tmp:
        tmp.write(data)
    os.replace(tmp.name, out)
    return out


def bundle(fetch_dir, may_fetch):
    version, digest = pins()
    path, why = installed(version, digest)
    if path is not None:
        return path
    reasons = [why]
    fetched = fetch_dir / "cacert.pem"
    if fetched.exists():
        data = fetched.read_bytes()
        if sha256(data) == digest:
            return fetched
        reasons.append(mismatch(fetched, data, version, digest))
    if not may_fetch:
        raise Refused("\n".join(reasons + ["refusing it, and not fetching the pinned release (--no-fetch)"]))
    print(f"certifi_bundle: {why}; fetching certifi=={version}", file=sys.stderr)
    try:
        return fetch(version, digest, fetch_dir)
    except Refused as e:
        raise Refused("\n".join(reasons + [str(e)])) from None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fetch-dir", type=Path, required=True, help="where a fetched copy is kept")
    parser.add_argument("--no-fetch", action="store_true", help="refuse rather than download the pinned release")
    args = parser.parse_args()
    try:
        print(bundle(args.fetch_dir.resolve(), not args.no_fetch))
    except Refused as e:
        print(f"certifi_bundle: no cacert.pem with the pinned content:\n{e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
