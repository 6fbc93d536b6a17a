#!/usr/bin/env python3
"""Checks the committed stubs against the built module with mypy's stubtest.

The submodules of nuvro_agents._native live only as its attributes (the module enters none of
them in sys.modules), so stubtest could not import them by name; this entry point enters them
for its own run only, then hands over to stubtest with the allowlist beside it.

    PYTHONPATH=build/dev/python python3 tools/stubtest.py
"""

import os
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main():
    import nuvro_agents._native as native
    from mypy import stubtest

    os.environ.setdefault("MYPYPATH", str(ROOT / "python"))
    for name in native.__all__:
        sub = getattr(native, name)
        if isinstance(sub, types.ModuleType):
            sys.modules.setdefault(f"nuvro_agents._native.{name}", sub)
    args = ["nuvro_agents._native",
            "--allowlist", str(ROOT / "tools" / "stubtest_allowlist.txt"),
            # the allowlist holds what one interpreter reports and another does not
            "--ignore-unused-allowlist", *sys.argv[1:]]
    return stubtest.test_stubs(stubtest.parse_options(args))


if __name__ == "__main__":
    sys.exit(main())
