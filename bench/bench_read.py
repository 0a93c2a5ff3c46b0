"""Time the reading road of one KVDT file against decoding plus
str.splitlines() of the same bytes, in one process, all cases interleaved.

What it prints, each with its ratio to decode + str.splitlines():
  - the old lines (best of RUNS, no collection after the step), kept so that
    earlier figures stay comparable: decode, read(), decode + splitlines,
    convert() and the plain-Python handlers (convert_reference.py);
  - read(), convert() and the plain-Python handlers, and the whole road
    (prepare from a temporary file, read, convert; the file was just written,
    so it comes from the page cache, not the disk), each timed together with
    one full gc.collect() right after it, so that collector work a change
    only moves to later is still counted; best, median and max;
  - convert() with the collection in microseconds per case on files of
    2,000 and 50,000 cases, and the ratio of the two;
  - the peak resident size (ru_maxrss) of a fresh process that runs the whole
    road on the file.
Figures and ratios only, no verdicts: what a ratio can reach depends on the
machine and on the collector's own work. The interpreter's collector
settings are left as they are: nothing here disables, freezes or tunes it.

Usage: bench_read.py [LINES] [RUNS] [--quick] [--only PARTS] [--cases SMALL,LARGE]

  LINES    lines of the main file (default 1,000,000)
  RUNS     interleaved rounds (default 7; 3 with --quick)
  --quick  3 rounds, per-case files of 2,000 and 10,000 cases
  --only   comma-separated subset of: read, convert, python, road, cases, memory
           (default: all of them)
  --cases  case counts of the per-case files (default 2000,50000)

Run with the built modules on PYTHONPATH, e.g.
    PYTHONPATH=build/python:host .venv/bin/python bench/bench_read.py
    PYTHONPATH=build/python:host .venv/bin/python bench/bench_read.py --only convert,cases
"""

from __future__ import annotations

import argparse
import codecs
import gc
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "host"))

import kvdt_ingest  # noqa: E402
import convert_reference  # noqa: E402
from make_kvdt import ENCODING, make_kvdt  # noqa: E402

PARTS = ("read", "convert", "python", "road", "cases", "memory")
# The digest size the host asks prepare() for (see examples/read_kvdt.py).
HASHSIZE = 32


def timed(setup, work, collect: bool = False) -> float:
    subject = setup()
    # Garbage of earlier rounds is not this round's cost.
    gc.collect()
    start = time.perf_counter()
    result = work(subject)
    if collect:
        # With the result still alive: the collector must walk what was built.
        gc.collect()
    elapsed = time.perf_counter() - start
    del result, subject
    return elapsed


def interleaved(runs: int, cases: dict) -> dict:
    """Samples per case; each round runs every case once, in a rotated order
    so that no case always follows the same neighbour."""
    samples = {name: [] for name in cases}
    names = list(cases)
    for round_ in range(runs):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].append(timed(*cases[name]))
    return samples


def new_manager(raw: bytes):
    manager = kvdt_ingest.DataManager([ENCODING], True, False)
    manager.rawdata = raw
    return manager


def read_manager(raw: bytes):
    manager = new_manager(raw)
    manager.read()
    return manager


def read(manager):
    manager.read()
    return manager


def convert(manager):
    manager.convert()
    return manager


def convert_python(manager):
    convert_reference.convert(manager)
    return manager


def whole_road(path: str):
    manager = kvdt_ingest.DataManager([ENCODING], True, False)
    manager.prepare(path, HASHSIZE)
    manager.read()
    manager.convert()
    return manager


def splitlines_baseline(data: bytes):
    return codecs.decode(data, ENCODING).splitlines()


def check_same_result(raw: bytes) -> int:
    """Both conversions must build the same result before their times mean
    anything. Returns the number of bills."""
    reference = convert(read_manager(raw))
    python_made = convert_python(read_manager(raw))
    for key in ("doctors", "locations", "payers", "patients"):
        assert reference.datacontainer[key].keys() == python_made.datacontainer[key].keys(), key
    assert reference.datacontainer["patients"] == python_made.datacontainer["patients"]
    bills = len(reference.datacontainer["bills"])
    assert len(python_made.datacontainer["bills"]) == bills
    return bills


def spread_line(label: str, samples: list[float], base: float) -> str:
    best, median, worst = min(samples), statistics.median(samples), max(samples)
    return (f"{label:<30}best {best * 1e3:8.1f} ms  median {median * 1e3:8.1f}  max {worst * 1e3:8.1f}"
            f"  (+{(worst - best) / best:4.0%})   x{best / base:6.3f} (median x{median / base:6.3f})")


def peak_of_road() -> int:
    """Run in the child: wait for the file's path, take the whole road, then
    report the peak resident size."""
    import resource

    path = sys.stdin.readline().strip()
    if not path:
        return 0
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    manager = whole_road(path)
    gc.collect()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux reports kilobytes, macOS bytes.
    scale = 1 if sys.platform == "darwin" else 1024
    print(f"{before * scale} {peak * scale} {len(manager.datacontainer['bills'])}")
    return 0


def start_peak_child() -> subprocess.Popen | None:
    """Started before this process grows: a child's ru_maxrss begins at its
    parent's size when it was spawned, so a late child would report ours."""
    try:
        import resource  # noqa: F401
    except ImportError:
        print("peak memory: no resource module on this platform; skipped")
        return None
    return subprocess.Popen([sys.executable, __file__, "--road-peak"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def measure_peak(child: subprocess.Popen, path: str, file_bytes: int) -> None:
    out, _ = child.communicate(path + "\n")
    if child.returncode:
        raise RuntimeError(f"the peak-memory child failed with exit code {child.returncode}")
    before, peak, bills = (int(x) for x in out.split())
    mb = 1024 * 1024
    print(f"peak RSS, whole road in a fresh process: {peak / mb:8.1f} MB"
          f"  (after imports {before / mb:.1f} MB; file {file_bytes / mb:.1f} MB, {bills:,} bills)")


def main_figures(raw: bytes, runs: int, parts: set[str], peak_child: subprocess.Popen | None) -> None:
    line_count = raw.count(b"\r\n")
    kept = sum(len(c.data) for c in read_manager(raw).containers)
    bills = check_same_result(raw) if parts & {"convert", "python"} else None

    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "bench.con")
        Path(path).write_bytes(raw)

        cases = {
            "baseline": (lambda: raw, splitlines_baseline, False),
            "decode": (lambda: raw, lambda data: codecs.decode(data, ENCODING), False),
        }
        if "read" in parts:
            cases["read"] = (lambda: new_manager(raw), read, False)
            cases["read+gc"] = (lambda: new_manager(raw), read, True)
        if "convert" in parts:
            cases["convert"] = (lambda: read_manager(raw), convert, False)
            cases["convert+gc"] = (lambda: read_manager(raw), convert, True)
        if "python" in parts:
            cases["convert_python"] = (lambda: read_manager(raw), convert_python, False)
            cases["convert_python+gc"] = (lambda: read_manager(raw), convert_python, True)
        if "road" in parts:
            cases["road+gc"] = (lambda: path, whole_road, True)
        samples = interleaved(runs, cases)

        best = {name: min(times) for name, times in samples.items()}
        t_base, t_decode = best["baseline"], best["decode"]
        print(f"file: {len(raw):,} bytes, {line_count:,} lines, {kept:,} kept fields; best of {runs} runs")
        print(f"decode alone:                {t_decode * 1e3:8.1f} ms")
        if "read" in parts:
            print(f"DataManager.read():          {best['read'] * 1e3:8.1f} ms")
        print(f"decode + str.splitlines():   {t_base * 1e3:8.1f} ms")
        if "read" in parts:
            print(f"ratio read / baseline:       {best['read'] / t_base:8.3f}")
        if "convert" in parts:
            print(f"DataManager.convert():       {best['convert'] * 1e3:8.1f} ms  ({bills:,} bills)")
        if "python" in parts:
            print(f"convert in plain Python:     {best['convert_python'] * 1e3:8.1f} ms")
        if {"convert", "python"} <= parts:
            print(f"speed-up convert / Python:   {best['convert_python'] / best['convert']:8.2f}x")

        print()
        print(f"best / median / max of {runs}, spread of max over best, ratio to decode + str.splitlines();"
              " +gc: one full gc.collect() after the step")
        print(spread_line("decode + str.splitlines()", samples["baseline"], t_base))
        if "read" in parts:
            print(spread_line("read()", samples["read"], t_base))
            print(spread_line("read() +gc", samples["read+gc"], t_base))
        if "convert" in parts:
            print(spread_line("convert() +gc", samples["convert+gc"], t_base))
        if "python" in parts:
            print(spread_line("plain-Python handlers +gc", samples["convert_python+gc"], t_base))
        if {"convert", "python"} <= parts:
            print(f"{'speed-up convert / Python +gc':<30}{best['convert_python+gc'] / best['convert+gc']:8.2f}x")
        if "road" in parts:
            print(spread_line(f"whole road +gc (hash {HASHSIZE})", samples["road+gc"], t_base))

        if peak_child is not None:
            print()
            measure_peak(peak_child, path, len(raw))


def per_case_figures(sizes: tuple[int, int], runs: int) -> None:
    raws = {n: make_kvdt(cases=n) for n in sizes}
    for n, raw in raws.items():
        bills = len(convert(read_manager(raw)).datacontainer["bills"])
        assert bills == n, (n, bills)
    # Bind each raw now, not at call time.
    samples = interleaved(runs, {n: ((lambda raw=raw: read_manager(raw)), convert, True) for n, raw in raws.items()})
    small, large = sizes
    per_case = {n: [t / n * 1e6 for t in times] for n, times in samples.items()}
    print()
    print(f"convert() +gc per case, best / median / max of {runs}:")
    for n in sizes:
        times = per_case[n]
        print(f"  {n:>7,} cases ({raws[n].count(b'\r\n'):>9,} lines): best {min(times):7.2f} us"
              f"  median {statistics.median(times):7.2f}  max {max(times):7.2f}")
    ratio = min(per_case[large]) / min(per_case[small])
    median_ratio = statistics.median(per_case[large]) / statistics.median(per_case[small])
    print(f"  ratio {large:,} / {small:,}: {ratio:6.3f} (median {median_ratio:6.3f})")


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("lines", nargs="?", type=int, default=1_000_000)
    parser.add_argument("runs", nargs="?", type=int, default=None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default=",".join(PARTS))
    parser.add_argument("--cases", default=None)
    parser.add_argument("--road-peak", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.parts = {p.strip() for p in args.only.split(",") if p.strip()}
    if not args.parts <= set(PARTS):
        parser.error(f"--only takes a subset of {', '.join(PARTS)}")
    if args.runs is None:
        args.runs = 3 if args.quick else 7
    if args.cases is None:
        args.cases = "2000,10000" if args.quick else "2000,50000"
    sizes = tuple(int(n) for n in args.cases.split(","))
    if len(sizes) != 2 or min(sizes) < 1:
        parser.error("--cases takes two positive case counts, SMALL,LARGE")
    args.sizes = sizes
    return args


def main(argv: list[str]) -> int:
    args = parse(argv[1:])
    if args.road_peak:
        return peak_of_road()
    peak_child = start_peak_child() if "memory" in args.parts else None
    if args.parts - {"cases"}:
        main_figures(make_kvdt(args.lines), args.runs, args.parts, peak_child)
    if "cases" in args.parts:
        per_case_figures(args.sizes, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
