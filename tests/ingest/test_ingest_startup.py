import pickle

import pytest
from handler_helpers import Recorder, manager, record
from ingest_helpers import run_python

import kvdt_ingest
from dizivovududo import formats

HANDLER_PAIR = {"manager": "DataManager", "container": "Container"}


def test_handler_table():
    table = kvdt_ingest.container_handlers
    assert list(table) == ["adt0", "besa", "rvsa", "0101", "0102", "0103", "0104"]
    for record_type, handler in table.items():
        assert handler is getattr(kvdt_ingest, f"handle_{record_type}")
    wrappers = [table[f"010{n}"] for n in range(1, 5)]
    assert len({id(w) for w in wrappers}) == 4
    assert all(w.__qualname__ == "wrap_adt.<locals>.wrapper" for w in wrappers)
    # every other accepted record type opens a record that convert passes over
    assert kvdt_ingest.sentences - set(table) == {
        "con0", "kad0", "sad0", "con9", "adt9", "kad9", *(f"010{n}" for n in range(5, 10)),
        *(f"sad{n}" for n in range(1, 10))}


@pytest.mark.parametrize(
    "name, doc, annotations, defaults",
    [
        ("handle_besa", "handle_besa(DataManager manager: DataManager, Container container: Container)",
         HANDLER_PAIR, None),
        ("handle_rvsa", "handle_rvsa(DataManager manager: DataManager, Container container: Container)",
         HANDLER_PAIR, None),
        ("handle_adt0", "handle_adt0(DataManager manager: DataManager, Container container: Container)",
         HANDLER_PAIR, None),
        ("handle_010_", "handle_010_(DataManager manager: DataManager, Container container: Container, "
                        "int adt_code: int = 1)", {**HANDLER_PAIR, "adt_code": "int"}, (1,)),
        ("wrap_adt", "wrap_adt(int adt_code: int)", {"adt_code": "int"}, None),
    ],
)
def test_function_attributes(name, doc, annotations, defaults):
    fn = getattr(kvdt_ingest, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "kvdt_ingest")
    assert (fn.__doc__, fn.__annotations__, fn.__defaults__) == (doc, annotations, defaults)
    assert type(fn) is type(kvdt_ingest.convert_date)
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_address_defaults_is_the_patient_default():
    assert kvdt_ingest.address_defaults is formats.Patient._field_defaults["address"]
    for name in ("Address", "Patient", "Bill", "ICD", "GNR", "Sub", "Quarter", "patient_ref"):
        assert getattr(kvdt_ingest, name) is getattr(formats, name)


def test_rebinding_handle_010_changes_all_four(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(kvdt_ingest, "handle_010_", fake)
    m = manager()
    for n in range(1, 5):
        assert kvdt_ingest.container_handlers[f"010{n}"](m, record(f"010{n}")) is None
    assert [kwargs for _, kwargs in fake.calls] == [{"adt_code": n} for n in range(1, 5)]


def test_table_keeps_the_functions_of_the_start_up(monkeypatch):
    original = kvdt_ingest.handle_adt0
    monkeypatch.setattr(kvdt_ingest, "handle_adt0", Recorder())
    assert kvdt_ingest.container_handlers["adt0"] is original


def test_convert_through_the_table():
    m = manager()
    m.containers = [record("besa", ("0201", "7"), ("0203", "S")), record("adt0", ("9204", "22024"),
                    ("0103", "PVS")), record("kad0"), record("0103", ("3000", "1"))]
    m.convert()
    (bill,) = m.datacontainer["bills"]
    assert (bill.adt_code, bill.quarter) == (3, (2024, 2)) and m.datacontainer["locations"] == {7: "S"}


@pytest.mark.parametrize(
    "setup, restore, error",
    [
        ("sys.modules['refdata'] = types.SimpleNamespace(skt_indicating_iknr=set())",
         "sys.modules['refdata'] = refdata", "ImportError: cannot import name gender_matrix"),
        ("saved = formats.patient_ref; del formats.patient_ref", "formats.patient_ref = saved",
         "ImportError: cannot import name patient_ref"),
        ("sys.modules['typing'] = None", "sys.modules['typing'] = typing", "ModuleNotFoundError"),
        ("saved = formats.Patient; formats.Patient = type('P', (), {'_field_defaults': {}})",
         "formats.Patient = saved", "KeyError: 'address'"),
        ("saved = formats.Patient; formats.Patient = type('P', (), {})", "formats.Patient = saved",
         "AttributeError"),
    ],
    ids=["no gender_matrix", "no patient_ref", "no typing", "no default address", "no _field_defaults"],
)
def test_start_up_failures(setup, restore, error):
    # A failed start-up leaves no module behind; the next import starts over.
    result = run_python(
        f"""
        import sys, types, typing
        import refdata
        from dizivovududo import formats
        {setup}
        try:
            import kvdt_ingest
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            raise SystemExit("imported")
        assert "kvdt_ingest" not in sys.modules
        {restore}
        import kvdt_ingest
        assert kvdt_ingest.container_handlers["0101"].__name__ == "wrapper"
        assert kvdt_ingest.address_defaults is kvdt_ingest.Patient._field_defaults["address"]
        """
    )
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout.startswith(error)
