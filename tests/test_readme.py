"""The README's "Use" section as a new user reads it: its Python block runs as
written, and it names every key of the result dictionary."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from dizivovududo.formats import DataContainer

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def use_section() -> str:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    found = re.search(r"^## Use\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert found, "README.md has no '## Use' section"
    return found[1]


def test_use_block_runs_from_the_repository_root(use_section, tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", use_section, re.M | re.S)
    assert len(blocks) == 1, blocks
    # The environment as the user has it: no search path of this test run
    # beyond what PYTHONPATH already says, so the block must set up its own.
    tmp = str(tmp_path)
    env = dict(os.environ, TMPDIR=tmp, TEMP=tmp, TMP=tmp)
    proc = subprocess.run(
        [sys.executable, "-c", blocks[0]], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.strip(), "the block printed nothing"
    # Its temporary folder is gone again.
    assert list(tmp_path.iterdir()) == []


def test_use_names_every_result_key(use_section):
    missing = [key for key in DataContainer.__annotations__ if f"`{key}`" not in use_section]
    assert missing == []
