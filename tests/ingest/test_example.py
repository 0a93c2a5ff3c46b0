"""The example script as a new user first runs it: without a file, with a
path it cannot read, with a file it cannot decode or convert, and for help."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from ingest_helpers import kvdt, make_kvdt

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


NO_BILLS = "No bills found, likely invalid file. Aborting..."


@pytest.mark.parametrize(
    "content, encodings, message, notes",
    [
        (b"", [], f"cannot convert {{path}}: {NO_BILLS}", []),
        (bytes(range(256)) * 8, [], f"cannot convert {{path}}: {NO_BILLS}", []),
        (make_kvdt(cases=0), [], f"cannot convert {{path}}: {NO_BILLS}", []),
        # A multiplier before any fee entry: the record's own notes follow.
        (
            kvdt(("8000", "0104"), ("3000", "1"), ("5005", "2")).encode(),
            [],
            "cannot convert {path}: 'NoneType' object has no attribute 'multiplicator'",
            ["Multiplicator before or without GNR.", "Error handling 0104 container, starting at line 1"],
        ),
        # 0x81 is neither UTF-8 nor defined in cp1252.
        (b"\x81\xff", ["utf_8", "cp1252"], "cannot decode {path} as utf_8 or cp1252: 'utf-8' codec", []),
        # A text encoding that decodes nothing, not even after a failed one.
        (b"\x81\xff", ["utf_8", "undefined"], "cannot decode {path} as utf_8 or undefined: undefined encoding", []),
        (make_kvdt(cases=1), ["utf_8", "no_such_codec"], "unknown encoding: no_such_codec", []),
    ],
    ids=["empty", "binary", "header-only", "noted", "undecodable", "undefined", "unknown-encoding"],
)
def test_failure_ends_on_stderr_with_status_1(tmp_path, content, encodings, message, notes):
    path = tmp_path / "input.con"
    path.write_bytes(content)
    proc = run_example(tmp_path, str(path), *encodings)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "Traceback" not in proc.stderr
    first, *rest = proc.stderr.splitlines()
    assert first.startswith("read_kvdt.py: " + message.format(path=path)), first
    assert rest == [f"  {note}" for note in notes]


@pytest.mark.parametrize(
    "encoding, content",
    [
        ("hex", make_kvdt(cases=1)),
        ("rot13", make_kvdt(cases=1)),
        ("base64", make_kvdt(cases=1)),
        # Decodes as hex, to bytes rather than text.
        ("hex", b"3030"),
    ],
    ids=["hex", "rot13", "base64", "hex-of-hex"],
)
def test_a_codec_that_is_no_text_encoding_is_refused_up_front(tmp_path, encoding, content):
    path = tmp_path / "input.con"
    path.write_bytes(content)
    proc = run_example(tmp_path, str(path), encoding)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.splitlines() == [f"read_kvdt.py: '{encoding}' is not a text encoding; use codecs.decode() "
                                        "to handle arbitrary codecs"]


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["missing.con", "--help"]])
def test_help_prints_the_usage(tmp_path, args):
    proc = run_example(tmp_path, *args)
    assert proc.returncode == 0 and proc.stderr == ""
    assert any(line.startswith("Usage: read_kvdt.py ") for line in proc.stdout.splitlines()), proc.stdout
    # Neither a file named after the option nor a synthetic one is touched.
    assert list(tmp_path.iterdir()) == []
