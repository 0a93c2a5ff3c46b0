"""Time DataManager.read() when the first codec named fails, against the same
file read with only the codec that fits, and against decoding plus
str.splitlines() of the same bytes; best of several runs each.

A host typically lists ["utf_8", <legacy codec>], so a legacy file costs a
failed UTF-8 attempt before the second codec succeeds. The "utf_8 file" lines
show what a file that passes the first codec costs.

Usage: bench_codecs.py [LINES] [RUNS]

Run with the built modules on PYTHONPATH, e.g.
    PYTHONPATH=build/python:host .venv/bin/python bench/bench_codecs.py
"""

from __future__ import annotations

import codecs
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "host"))

import kvdt_ingest  # noqa: E402
from bench_read import timed  # noqa: E402
from make_kvdt import ENCODING, make_kvdt  # noqa: E402


def runs_of(runs: int, cases: dict) -> dict:
    # Interleaved, so that a load on the machine meets every case alike.
    times = {name: [] for name in cases}
    for _ in range(runs):
        for name, (setup, work) in cases.items():
            times[name].append(timed(setup, work))
    return times


def main(argv: list[str]) -> int:
    lines = int(argv[1]) if len(argv) > 1 else 1_000_000
    runs = int(argv[2]) if len(argv) > 2 else 7
    legacy = make_kvdt(lines)
    utf8 = legacy.decode(ENCODING).encode("utf_8")

    def manager(names, raw):
        def setup():
            m = kvdt_ingest.DataManager(list(names), True, False)
            m.rawdata = raw
            return m
        return setup

    def read(m):
        m.read()
        return m

    def baseline(name):
        return lambda data: codecs.decode(data, name).splitlines()

    def fail(m):
        try:
            m.read()
        except UnicodeDecodeError as e:
            return e
        raise AssertionError("the file decoded as UTF-8")

    cases = {
        f"read [{ENCODING}]": (manager([ENCODING], legacy), read),
        f"read [utf_8, {ENCODING}]": (manager(["utf_8", ENCODING], legacy), read),
        f"decode {ENCODING} + splitlines": (lambda: legacy, baseline(ENCODING)),
        "read [utf_8], utf_8 file": (manager(["utf_8"], utf8), read),
        "decode utf_8 + splitlines, utf_8 file": (lambda: utf8, baseline("utf_8")),
        "failing read [utf_8] alone": (manager(["utf_8"], legacy), fail),
    }
    times = runs_of(runs, cases)
    print(f"file: {len(legacy):,} bytes ({ENCODING}), {len(utf8):,} bytes (utf_8); {runs} runs")
    for name, t in times.items():
        print(f"{name:40s} best {min(t) * 1e3:8.2f} ms  median {statistics.median(t) * 1e3:8.2f}"
              f"  max {max(t) * 1e3:8.2f}")
    failed = min(times[f"read [utf_8, {ENCODING}]"])
    base = min(times[f"decode {ENCODING} + splitlines"])
    print(f"ratio read [utf_8, {ENCODING}] / baseline: {failed / base:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
