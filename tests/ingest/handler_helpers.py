"""Records and managers for the record-handler tests."""

import kvdt_ingest
from kvdt_ingest import Container, DataManager

# A practice header naming site 77 and doctor 88, as "besa" leaves it.
HEADER = [("0201", "77"), ("0203", "Praxis"), ("0212", "88"), ("0211", "Dr. A")]


def record(record_type: str, *pairs, line: int = 5) -> Container:
    """A Container of `record_type` holding `pairs` as its data."""
    container = Container(record_type, line)
    container.data.extend(pairs)
    return container


def manager(grab_ids: int = 1, use_latest_patient_id: int = 0, header=None) -> DataManager:
    """A fresh manager; with `header`, besa and adt0 records have been handled."""
    m = DataManager([], grab_ids, use_latest_patient_id)
    if header is not None:
        kvdt_ingest.handle_besa(m, record("besa", *header))
        kvdt_ingest.handle_adt0(m, record("adt0", ("9204", "12024"), ("0103", "PVS")))
    return m


def case(m: DataManager, *pairs, adt_code: int = 1):
    """Converts one case record and returns its Bill."""
    before = len(m.datacontainer["bills"])
    kvdt_ingest.handle_010_(m, record("0101", *pairs), adt_code)
    bills = m.datacontainer["bills"]
    assert len(bills) == before + 1
    return bills[-1]


class Recorder:
    """A stand-in callable that records its calls and returns `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result
