"""The example script as a new user first runs it: without a file, and with a
path it cannot read."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "read_kvdt.py"


def run_example(tmp_path: Path, *args: str) -> subprocess.CompletedProcess:
    # This run's module search path; temporary files go to the test's folder.
    tmp = str(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=tmp, TEMP=tmp, TMP=tmp)
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )


def test_without_a_file_reads_a_synthetic_one(tmp_path):
    proc = run_example(tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    named = [line for line in lines if "synthetic" in line]
    assert len(named) == 1, proc.stdout
    written = Path(named[0].split()[-1])
    assert written.is_file() and tmp_path in written.parents
    counts = dict(line.split(": ", 1) for line in lines if ": " in line)
    assert int(counts["bills"]) >= 100


@pytest.mark.parametrize("name", ["missing.con", ""], ids=["missing", "directory"])
def test_unreadable_path_ends_with_one_line(tmp_path, name):
    path = str(tmp_path / name)
    proc = run_example(tmp_path, path)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert path in proc.stderr
