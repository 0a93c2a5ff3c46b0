"""Read one KVDT billing file the way the host application does and summarise it.

Usage: read_kvdt.py [FILE [ENCODING ...]]
       read_kvdt.py -h | --help

Without FILE it writes a synthetic billing file into a new temporary folder
and reads that. The encodings are tried in order (default: utf_8 iso8859_15
cp1252). An unknown encoding or a codec that is no text encoding (such as
hex or base64), or a file that cannot be read, decoded or converted, ends the
script with one line on stderr (a failed conversion's notes follow it) and
exit status 1.
"""

import sys
import tempfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The host application supplies refdata and lookup_setup; host/ holds stand-ins.
sys.path.insert(0, str(ROOT / "host"))

import kvdt_ingest  # noqa: E402

DEFAULT_ENCODINGS = ["utf_8", "iso8859_15", "cp1252"]
SYNTHETIC_LINES = 20_000  # a few hundred cases
HASHSIZE = 32


def write_synthetic_file() -> Path:
    sys.path.insert(0, str(ROOT / "bench"))
    from make_kvdt import make_kvdt

    path = Path(tempfile.mkdtemp(prefix="read_kvdt-")) / "synthetic.con"
    path.write_bytes(make_kvdt(SYNTHETIC_LINES))
    return path


def fail(message: str, exc: BaseException | None = None) -> int:
    print(f"read_kvdt.py: {message}", file=sys.stderr)
    for note in getattr(exc, "__notes__", ()):
        print(f"  {note}", file=sys.stderr)
    return 1


def refusal(encoding: str) -> str | None:
    """Why `encoding` cannot decode a file: unknown, or no text encoding."""
    try:
        # Not empty: empty bytes decode to "" without the codec being looked up.
        b"\0".decode(encoding)
    except LookupError as exc:
        return str(exc)
    except UnicodeError:
        pass  # a text encoding that just cannot decode this byte
    return None


def summarise(dm: kvdt_ingest.DataManager) -> None:
    print(f"containers: {len(dm.containers)}")
    for record_type, count in Counter(c.start_hint for c in dm.containers).items():
        print(f"  {record_type}: {count}")
    print(f"blake2s: {dm.hash.hex()}")
    result = dm.datacontainer
    for key in ("doctors", "locations", "patients", "payers", "bills"):
        print(f"{key}: {len(result.get(key) or ())}")
    print(f"quarter: {dm.quarter}")
    meta = result.get("meta") or {}
    timerange = meta.get("timerange") or {}
    print(f"timerange: {timerange.get('oldest')} .. {timerange.get('newest')}")
    print(f"software: {', '.join(sorted(meta.get('software') or ()))}")


def main(argv: list[str]) -> int:
    if {"-h", "--help"} & set(argv[1:]):
        print(__doc__.strip())
        return 0
    encodings = argv[2:] or DEFAULT_ENCODINGS
    # Before any file is read or written: a mistyped name is the user's error,
    # not the file's.
    for name in encodings:
        if (reason := refusal(name)) is not None:
            return fail(reason)
    if len(argv) < 2:
        path = str(write_synthetic_file())
        print(f"no FILE given: reading the synthetic billing file {path}")
    else:
        path = argv[1]

    dm = kvdt_ingest.DataManager(encodings, True, False)
    try:
        dm.prepare(path, HASHSIZE)
    except OSError as exc:
        return fail(f"cannot read {path}: {exc.strerror or exc}")
    try:
        dm.read()
    # UnicodeDecodeError, or the bare UnicodeError of "undefined", a text
    # encoding that decodes nothing.
    except UnicodeError as exc:
        return fail(f"cannot decode {path} as {' or '.join(encodings)}: {exc}")
    try:
        dm.convert()
    except Exception as exc:
        return fail(f"cannot convert {path}: {exc}", exc)
    summarise(dm)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
