#!/usr/bin/env python3
"""Adds the licence of each library auditwheel copied into a repaired wheel (nuvro_agents.libs) to
the wheel's dist-info: the Debian copyright file of the package the library came from, as
licenses/<library>.copyright (its file name without auditwheel's hash), and the common licence texts those files refer to (Debian keeps those
in /usr/share/common-licenses, which a machine the wheel is installed on may lack) under
licenses/common-licenses/. The wheel's RECORD is written again with the added files.

    wheel_licenses.py WHEEL
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# auditwheel names a copied library NAME-HASH.so.N (the hash of its content).
BUNDLED = re.compile(r"(?:.*/)?nuvro_agents\.libs/(.+)-[0-9a-f]{8}(\.so(?:\.[0-9.]+)?)")
COMMON = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9][A-Za-z0-9.+_-]*[A-Za-z0-9])")


def system_library(name):
    """The system's file `name` (the library auditwheel copied), in a folder the dynamic loader
    searches."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    folders = dict.fromkeys(os.path.dirname(line.rsplit(" => ", 1)[1]) for line in out.splitlines() if " => " in line)
    for folder in folders:
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


def debian_package(path):
    for candidate in (path, os.path.realpath(path)):
        r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":", 1)[0].strip()
    sys.exit(f"no Debian package has {path}: its licence is unknown")


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    wheel = Path(sys.argv[1])
    with zipfile.ZipFile(wheel) as whl:
        entries = [(info, whl.read(info)) for info in whl.infolist()]
    record = next(info.filename for info, _ in entries if re.fullmatch(r"[^/]+\.dist-info/RECORD", info.filename))
    licenses = record.rsplit("/", 1)[0] + "/licenses"
    bundled = sorted({m.group(1) + m.group(2) for info, _ in entries if (m := BUNDLED.fullmatch(info.filename))})
    if not bundled:
        sys.exit(f"{wheel} bundles no libraries")

    added, common = {}, set()
    for library in bundled:
        path = system_library(library)
        if path is None:
            sys.exit(f"{library} (bundled in {wheel.name}) is not a library of this system")
        package = debian_package(path)
        text = Path(f"/usr/share/doc/{package}/copyright").read_bytes()
        added[f"{licenses}/{library}.copyright"] = text
        common |= set(COMMON.findall(text.decode("utf-8", "replace")))
        print(f"{library}: {package}")
    for name in sorted(common):
        source = Path("/usr/share/common-licenses") / name
        if source.is_file():
            added[f"{licenses}/common-licenses/{name}"] = source.read_bytes()

    old_record = dict((info.filename, data) for info, data in entries)[record].decode()
    lines = [line for line in old_record.splitlines() if line and line.split(",", 1)[0] not in {record, *added}]
    lines += [record_line(name, data) for name, data in added.items()] + [f"{record},,"]
    fd, tmp = tempfile.mkstemp(dir=wheel.parent, suffix=".whl")
    os.close(fd)
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in entries:
            if info.filename != record and info.filename not in added:
                out.writestr(info, data)
        for name, data in added.items():
            out.writestr(name, data)
        out.writestr(record, "\n".join(lines) + "\n")
    os.replace(tmp, wheel)
    print(f"licences of {len(bundled)} bundled libraries in {licenses}")


if __name__ == "__main__":
    main()
