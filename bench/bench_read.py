"""Time DataManager.read() against decoding plus str.splitlines() of the same
bytes, and DataManager.convert() against the same handlers in plain Python
(convert_reference.py), in one process, best of several runs each.

Usage: bench_read.py [LINES] [RUNS]

Run with the built modules on PYTHONPATH, e.g.
    PYTHONPATH=build/python:host .venv/bin/python bench/bench_read.py
"""

from __future__ import annotations

import codecs
import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "host"))

import kvdt_ingest  # noqa: E402
import convert_reference  # noqa: E402
from make_kvdt import ENCODING, make_kvdt  # noqa: E402


def timed(setup, work) -> float:
    subject = setup()
    gc.collect()
    start = time.perf_counter()
    result = work(subject)
    elapsed = time.perf_counter() - start
    del result, subject
    return elapsed


def best_of(runs: int, cases: dict) -> dict:
    # Interleaved, so that a load on the machine meets every case alike.
    best = {name: float("inf") for name in cases}
    for _ in range(runs):
        for name, (setup, work) in cases.items():
            best[name] = min(best[name], timed(setup, work))
    return best


def main(argv: list[str]) -> int:
    lines = int(argv[1]) if len(argv) > 1 else 1_000_000
    runs = int(argv[2]) if len(argv) > 2 else 7
    raw = make_kvdt(lines)
    line_count = raw.count(b"\r\n")

    def new_manager():
        manager = kvdt_ingest.DataManager([ENCODING], True, False)
        manager.rawdata = raw
        return manager

    def read(manager):
        manager.read()
        return manager

    def baseline(data):
        return codecs.decode(data, ENCODING).splitlines()

    def read_manager():
        manager = new_manager()
        manager.read()
        return manager

    def convert(manager):
        manager.convert()
        return manager

    def convert_python(manager):
        convert_reference.convert(manager)
        return manager

    reference = read_manager()
    kept = sum(len(c.data) for c in reference.containers)
    # Both conversions must build the same result before their times mean anything.
    python_made = convert_python(read_manager())
    convert(reference)
    bills = len(reference.datacontainer["bills"])
    for key in ("doctors", "locations", "payers", "patients"):
        assert reference.datacontainer[key].keys() == python_made.datacontainer[key].keys(), key
    assert len(python_made.datacontainer["bills"]) == bills
    del reference, python_made

    best = best_of(runs, {
        "read": (new_manager, read),
        "baseline": (lambda: raw, baseline),
        "decode": (lambda: raw, lambda data: codecs.decode(data, ENCODING)),
        "convert": (read_manager, convert),
        "convert_python": (read_manager, convert_python),
    })
    t_read, t_base, t_decode = best["read"], best["baseline"], best["decode"]
    t_convert, t_python = best["convert"], best["convert_python"]

    print(f"file: {len(raw):,} bytes, {line_count:,} lines, {kept:,} kept fields; best of {runs} runs")
    print(f"decode alone:                {t_decode * 1e3:8.1f} ms")
    print(f"DataManager.read():          {t_read * 1e3:8.1f} ms")
    print(f"decode + str.splitlines():   {t_base * 1e3:8.1f} ms")
    print(f"ratio read / baseline:       {t_read / t_base:8.3f}")
    print(f"DataManager.convert():       {t_convert * 1e3:8.1f} ms  ({bills:,} bills)")
    print(f"convert in plain Python:     {t_python * 1e3:8.1f} ms")
    print(f"speed-up convert / Python:   {t_python / t_convert:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
