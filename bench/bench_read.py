"""Time DataManager.read() against decoding plus str.splitlines() of the same
bytes, in one process, best of several runs each.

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

    reference = new_manager()
    reference.read()
    kept = sum(len(c.data) for c in reference.containers)
    del reference

    best = best_of(runs, {
        "read": (new_manager, read),
        "baseline": (lambda: raw, baseline),
        "decode": (lambda: raw, lambda data: codecs.decode(data, ENCODING)),
    })
    t_read, t_base, t_decode = best["read"], best["baseline"], best["decode"]

    print(f"file: {len(raw):,} bytes, {line_count:,} lines, {kept:,} kept fields; best of {runs} runs")
    print(f"decode alone:                {t_decode * 1e3:8.1f} ms")
    print(f"DataManager.read():          {t_read * 1e3:8.1f} ms")
    print(f"decode + str.splitlines():   {t_base * 1e3:8.1f} ms")
    print(f"ratio read / baseline:       {t_read / t_base:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
