"""The user guide's examples run: every fenced python block of docs/guide runs in a fresh
interpreter and must exit with 0, so the guide cannot drift from the module."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    for page in sorted(GUIDE.glob("*.md")):
        for i, m in enumerate(FENCE.finditer(page.read_text())):
            yield pytest.param(m.group(1), id=f"{page.stem}-{i}")


def test_every_page_has_an_example():
    pages = sorted(GUIDE.glob("*.md"))
    assert pages
    for page in pages:
        if page.name != "README.md":
            assert FENCE.search(page.read_text()), f"{page.name} has no python example"


@pytest.mark.parametrize("code", list(blocks()))
def test_example_runs(code, tmp_path):
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
