"""Building blocks for KVDT texts in the ingestion tests."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

# The benchmark's file generator doubles as a fixture writer.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from make_kvdt import make_kvdt  # noqa: E402,F401


def run_python(script: str, *flags: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs a script in a fresh interpreter that sees what this one sees,
    with `env` added to its environment."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env
    )


def result_of(manager) -> dict:
    """Everything a conversion leaves in a manager, as plain values (bills
    by position, so that two managers can be compared)."""
    result = manager.datacontainer
    bills = result["bills"]
    position = {id(bill): i for i, bill in enumerate(bills)}
    exported = []
    for bill in bills:
        fields = bill.asdict()
        fields["icds"] = [icd.asdict() for icd in fields["icds"]]
        fields["gnrs"] = [(day.date, [sub.asdict() for sub in day.subs]) for day in fields["gnrs"]]
        exported.append(fields)
    return {
        "bills": exported,
        "mappings": [
            {position[id(bill)]: value for bill, value in result[key].items()}
            for key in ("patient_numeric_id_mapping", "insuree_id_mapping")
        ],
        "rest": {key: value for key, value in result.items() if key not in
                 ("bills", "patient_numeric_id_mapping", "insuree_id_mapping")},
        "manager": (manager.quarter, manager.carddateregister, manager.headercache),
    }


def field(identifier: str, content: str = "") -> str:
    """One KVDT line without its line end: length, identifier, content."""
    return f"{len(content) + 9:03d}{identifier}{content}"


def kvdt(*fields: tuple[str, str], end: str = "\r\n") -> str:
    """A text of (identifier, content) lines, each ended by `end`."""
    return "".join(field(i, c) + end for i, c in fields)


def records(manager) -> list[tuple[str, int, list]]:
    """The Containers of a manager as plain values."""
    return [(c.start_hint, c.start_line, c.data) for c in manager.containers]


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class BytesSub(bytes):
    pass
