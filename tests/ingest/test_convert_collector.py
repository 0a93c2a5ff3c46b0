"""convert() builds the model's tuples and objects directly, not through calls
into Python. A build in which those shortcuts are off still gives the same
results, so only the work shows it: the slow road runs the collector about
once per hundred cases. That is how a Windows build whose runtime functions
are not imported as dllimport (their addresses are then local thunks, and the
checks that admit the shortcuts fail) stands out."""

import gc

from ingest_helpers import make_kvdt

from kvdt_ingest import DataManager

CASES = 3000


def test_convert_of_a_large_file_runs_the_collector_at_most_twice(tmp_path):
    path = tmp_path / "cases.con"
    path.write_bytes(make_kvdt(cases=CASES, seed=5))
    m = DataManager(["iso8859_15"], 1, 0)
    m.prepare(str(path), 32)
    assert m.read() is True

    runs = []

    def count(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    assert gc.isenabled(), "the figure means nothing with the collector off"
    gc.collect()
    gc.callbacks.append(count)
    try:
        m.convert()
    finally:
        gc.callbacks.remove(count)
    assert len(m.datacontainer["bills"]) == CASES
    assert len(runs) <= 2, f"{len(runs)} collector runs (generations {runs}) in one convert() of {CASES} cases"
