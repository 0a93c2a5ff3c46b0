import datetime
import logging

import pytest
from handler_helpers import HEADER, Recorder, case, manager, record

import kvdt_ingest
from kvdt_ingest import handle_010_
from dizivovududo.formats import GNR, ICD, Sub

DAY = ("5000", "20240110")
FEE = ("5001", "01100")


@pytest.fixture
def parser_log(caplog):
    caplog.set_level(logging.WARNING, logger="Parser")
    return lambda: [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


def fees(bill):
    return [[(s.nr, s.multiplicator, s.location, s.doctor) for s in g.subs] for g in bill.gnrs]


def test_diagnoses():
    bill = case(manager(), ("6001", "A"), ("6003", "V"), ("3000", "x"), ("6004", "R"), ("3673", "B"),
                ("3674", "Z"), ("6001", "C"), ("3675", "L"), ("6003", None))
    assert all(type(i) is ICD for i in bill.icds)
    assert [i.asdict() for i in bill.icds] == [
        {"code": "A", "acute": True, "confidence": "V", "location": "R"},
        {"code": "B", "acute": False, "confidence": "Z", "location": ""},
        {"code": "C", "acute": True, "confidence": None, "location": "L"},
    ]


def test_service_days_and_fee_entries(parser_log):
    m = manager(header=HEADER)
    doctors, locations = dict(m.datacontainer["doctors"]), dict(m.datacontainer["locations"])
    bill = case(m, DAY, ("5001", "01100"), ("5005", "2"), ("5098", "77"), ("5099", "88"), ("5001", "01101"),
                ("5000", "20240111"), ("5001", "03000"), ("5006", "0930"))
    assert all(type(g) is GNR for g in bill.gnrs) and all(type(s) is Sub for g in bill.gnrs for s in g.subs)
    assert [g.date for g in bill.gnrs] == [datetime.date(2024, 1, 10), datetime.date(2024, 1, 11)]
    assert fees(bill) == [[("01100", 2, 77, 88), ("01101", 1, 179999900, 999999900)],
                          [("03000", 1, 179999900, 999999900)]]
    sub = bill.gnrs[1].subs[0]
    assert (sub.time, sub.OP_date, sub.asv, sub.optional_texts) == (datetime.time(9, 30), None, 0, {})
    assert parser_log() == []
    assert m.datacontainer["doctors"] == doctors and m.datacontainer["locations"] == locations


def test_fee_fields_apply_to_the_latest_entry():
    # a new day keeps the previous day's last entry current until its first "5001"
    bill = case(manager(header=HEADER), DAY, ("5001", "1"), ("5001", "2"), ("5000", "20240111"), ("5005", "3"),
                ("5100", "12"), ("5034", "20240105"), ("5001", "4"))
    assert fees(bill) == [[("1", 1, 179999900, 999999900), ("2", 3, 179999900, 999999900)],
                          [("4", 1, 179999900, 999999900)]]
    second = bill.gnrs[0].subs[1]
    assert second.asv == 12 and second.OP_date == datetime.date(2024, 1, 5)


@pytest.mark.parametrize(
    "value, time",
    [("0930", datetime.time(9, 30)), ("123", datetime.time(12, 3)), ("12300", datetime.time(12, 30)),
     (" 9 5", datetime.time(9, 5)), ("0000", datetime.time(0, 0)), ("2359", datetime.time(23, 59)),
     ("930", None), ("2400", None), ("1260", None), ("12", None), ("", None), ("ab12", None), (None, None),
     ("-1-1", None)],
)
def test_fee_time(value, time, parser_log):
    bill = case(manager(), DAY, FEE, ("5006", value))
    assert bill.gnrs[0].subs[0].time == time
    expected = [] if time else [
        ("Parser", logging.WARNING, f"Could not parse time literal for tag 5006: Expected 'HHMM' got '{value}' instead")]
    assert parser_log() == expected


def test_fee_time_keeps_the_earlier_time(parser_log):
    bill = case(manager(), DAY, FEE, ("5006", "0800"), ("5006", "8x"))
    assert bill.gnrs[0].subs[0].time == datetime.time(8, 0) and len(parser_log()) == 1


def test_unreadable_time_before_any_fee_entry_is_only_logged(parser_log):
    case(manager(), ("5006", "99"))
    assert len(parser_log()) == 1


@pytest.mark.parametrize("value, multiplicator", [("2", 2), (" 3 ", 3), ("x2", 2), ("2a3", 23), ("²3", None),
                                                  ("x", None)])
def test_multiplicator(value, multiplicator):
    m = manager()
    if multiplicator is None:
        with pytest.raises(ValueError) as info:
            handle_010_(m, record("0101", DAY, FEE, ("5005", value)))
        assert not hasattr(info.value, "__notes__")
        assert isinstance(info.value.__context__, ValueError)
    else:
        assert case(m, DAY, FEE, ("5005", value)).gnrs[0].subs[0].multiplicator == multiplicator


@pytest.mark.parametrize("field, attribute, placeholder, table, entry, text", [
    ("5098", "location", 179999900, "locations", "Fehler in Datenquelle", "Betriebsstätte {} in keinem header "
                                                                         "gefunden. Fehler sind zu erwarten."),
    ("5099", "doctor", 999999900, "doctors", {"name": "Fehler in Datenquelle"}, "Arzt {} in keinem header "
                                                                               "gefunden. Fehler sind zu erwarten."),
])
def test_unknown_site_or_doctor(field, attribute, placeholder, table, entry, text, parser_log):
    m = manager(header=HEADER)
    known = dict(m.datacontainer[table])
    bill = case(m, DAY, FEE, (field, "abc"), FEE, (field, "0042"), FEE, (field, "42"), FEE, (field, "77" if
                field == "5098" else "88"), FEE, (field, " 42 "))
    assert [getattr(s, attribute) for s in bill.gnrs[0].subs] == [placeholder, 42, 42, int(next(iter(known))), 42]
    assert m.datacontainer[table] == {**known, placeholder: entry, 42: entry}
    doctors = m.datacontainer["doctors"]
    if field == "5099":  # every unknown doctor gets a dictionary of its own
        assert doctors[42] is not doctors[placeholder]
    assert parser_log() == [("Parser", logging.WARNING, text.format(placeholder)),
                            ("Parser", logging.WARNING, text.format(42))]
    case(m, DAY, FEE, (field, "42"))
    assert len(parser_log()) == 2


def test_placeholder_number_already_known(parser_log):
    m = manager()
    m.datacontainer["locations"][179999900] = "named"
    bill = case(m, DAY, FEE, ("5098", "abc"))
    assert bill.gnrs[0].subs[0].location == 179999900 and m.datacontainer["locations"] == {179999900: "named"}
    assert parser_log() == []


@pytest.mark.parametrize(
    "pairs, note",
    [
        ([("5005", "2")], "Multiplicator before or without GNR."),
        ([DAY, ("5005", "2")], "Multiplicator before or without GNR."),
        ([("5098", "12")], "Location 12 attachment, before subgnr."),
        ([("5098", "x")], "Location 179999900 attachment, before subgnr."),
        ([("5099", "88")], "Doctor 88 attachment, before subgnr."),
    ],
)
def test_fee_field_before_any_fee_entry_gets_a_note(pairs, note, parser_log):
    m = manager()
    container = record("0104", *pairs, line=57)
    m.containers = [container]
    with pytest.raises(AttributeError) as info:
        m.convert()
    assert info.value.__notes__ == [note, "Error handling 0104 container, starting at line 57"]
    assert m.datacontainer["locations"] == {} and m.datacontainer["doctors"] == {} and parser_log() == []
    assert m.datacontainer["bills"] == []


@pytest.mark.parametrize(
    "pairs, attribute",
    [
        ([FEE], "subs"),
        ([("6003", "V")], "confidence"),
        ([("3675", "L")], "location"),
        ([DAY, ("5009", "text")], "optional_texts"),
        ([DAY, ("5006", "1200")], "time"),
        ([DAY, ("5034", "20240101")], "OP_date"),
        ([DAY, ("5100", "1")], "asv"),
    ],
)
def test_field_before_its_opening_field(pairs, attribute):
    with pytest.raises(AttributeError) as info:
        handle_010_(manager(), record("0101", *pairs))
    assert str(info.value) == f"'NoneType' object has no attribute '{attribute}'"
    assert not hasattr(info.value, "__notes__")


def test_empty_text_field_before_any_fee_entry_is_passed_over():
    assert case(manager(), ("5009", ""), ("5009", None)).gnrs == []


def test_optional_texts():
    bill = case(manager(), DAY, FEE, ("5009", ""), FEE, ("5009", "T"), ("5003", "123456700"), FEE, ("5009", "T1"),
                ("5009", "T2"), ("5009", ""), ("5035", "5-123"), ("5070", "OM"))
    assert [s.optional_texts for s in bill.gnrs[0].subs] == [
        {}, {"text": "T", "transfer_doc_bsnr": "123456700"}, {"text": "T2", "OP_key": "5-123", "omim": "OM"}]
    first = bill.gnrs[0].subs[0]
    assert first["text"] == ""


def test_service_dates_widen_the_covered_range():
    m = manager()
    timerange = m.datacontainer["meta"]["timerange"]
    assert timerange["newest"] == datetime.date(1900, 1, 1)
    case(m, ("5000", "20240110"), ("5000", "20240301"), ("5000", "20240105"))
    assert timerange["newest"] == datetime.date(2024, 3, 1)
    assert timerange["oldest"] == datetime.date(2024, 1, 5)
    case(m, ("5000", "2024"))  # the placeholder date of convert_date
    assert timerange["oldest"] == datetime.date(1, 1, 1) and timerange["newest"] == datetime.date(2024, 3, 1)


def test_other_fields_are_passed_over():
    bill = case(manager(), ("9999", "x"), ("5555", "x"), ("50000", "x"), ("5", "x"), ("6001x", "x"), (None, "x"),
                ("x", None))
    assert bill.gnrs == [] and bill.icds == []


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([("", "x")], IndexError, "string index out of range"),
        ([DAY, ("5001", None)], TypeError, "Argument 'nr' has incorrect type (expected str, got NoneType)"),
        ([("5000", None)], TypeError, "Argument 'constr' has incorrect type (expected str, got NoneType)"),
        ([DAY, FEE, ("5034", None)], TypeError, "Argument 'constr' has incorrect type (expected str, got NoneType)"),
        ([DAY, FEE, ("5005", None)], TypeError,
         "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
        ([DAY, FEE, ("5098", None)], TypeError, "int() can't convert non-string with explicit base"),
        ([DAY, FEE, ("5099", None)], TypeError, "int() can't convert non-string with explicit base"),
        ([DAY, FEE, ("5100", "x")], ValueError, "invalid literal for int() with base 10: 'x'"),
        ([DAY, FEE, ("5005", "-1")], OverflowError, "can't convert negative value to unsigned int"),
        ([DAY, FEE, ("5100", "4294967296")], OverflowError, None),
        ([DAY, FEE, ("5098", "-7")], OverflowError, "can't convert negative value to unsigned int"),
        ([("6001", None)], TypeError, "Argument 'code' has incorrect type (expected str, got NoneType)"),
        ([("5000", 20240101)], TypeError, "Expected str, got int"),
        ([(5000, "20240101")], TypeError, "Expected str, got int"),
    ],
)
def test_walk_failures(pairs, error, message):
    m = manager()
    with pytest.raises(error) as info:
        handle_010_(m, record("0101", ("3000", "1"), *pairs))
    if message is not None:
        assert str(info.value) == message
    assert m.datacontainer["bills"] == [] and "1" in m.datacontainer["patients"]


def test_failure_keeps_what_the_walk_wrote(parser_log):
    m = manager()
    with pytest.raises(ValueError):
        handle_010_(m, record("0101", ("5000", "20240110"), FEE, ("5098", "5"), ("5100", "x")))
    assert m.datacontainer["meta"]["timerange"]["newest"] == datetime.date(2024, 1, 10)
    assert m.datacontainer["locations"] == {5: "Fehler in Datenquelle"} and len(parser_log()) == 1


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (lambda m: m.datacontainer["meta"].pop("timerange"), KeyError, "'timerange'"),
        (lambda m: m.datacontainer.pop("meta"), KeyError, "'meta'"),
        (lambda m: m.datacontainer.pop("locations"), KeyError, "'locations'"),
        (lambda m: m.datacontainer["meta"]["timerange"].pop("oldest"), KeyError, "'oldest'"),
    ],
)
def test_walk_result_failures(spoil, error, message):
    m = manager()
    spoil(m)
    with pytest.raises(error) as info:
        handle_010_(m, record("0101", DAY, FEE, ("5098", "1")))
    assert str(info.value) == message


def test_the_bound_model_is_called(monkeypatch, parser_log):
    made = {name: Recorder(result=name) for name in ("ICD", "GNR", "Sub", "time")}
    for name, fake in made.items():
        monkeypatch.setattr(kvdt_ingest, name, fake)
    monkeypatch.setattr(kvdt_ingest, "Bill", Recorder())

    class Holder:
        subs = []
        optional_texts = {}

    made["GNR"].result = Holder()
    made["Sub"].result = Holder()
    case_record = record("0101", ("6001", "A"), DAY, FEE, ("5006", "0930"), ("5009", "why"))
    kvdt_ingest.handle_010_(manager(), case_record)
    assert made["ICD"].calls == [((), {"code": "A", "acute": True, "confidence": "G", "location": ""})]
    (args, kwargs), = made["GNR"].calls
    assert args == () and kwargs == {"date": datetime.date(2024, 1, 10), "subs": []}
    assert made["Sub"].calls == [((), {"nr": "01100", "doctor": 999999900, "location": 179999900,
                                       "multiplicator": 1, "time": None, "asv": 0, "OP_date": None})]
    assert list(made["Sub"].calls[0][1]) == ["nr", "doctor", "location", "multiplicator", "time", "asv", "OP_date"]
    assert made["time"].calls == [((9, 30), {})]
    sub = made["Sub"].result
    assert Holder.subs == [sub] and sub.time == "time" and Holder.optional_texts == {"text": "why"}


def test_rebound_text_tables(monkeypatch):
    monkeypatch.setattr(kvdt_ingest, "text_datahints", {"6001", "5009"})
    monkeypatch.setattr(kvdt_ingest, "datahint_to_text_key", {"6001": "organ", "5009": "corona"})
    bill = case(manager(), DAY, FEE, ("6001", "lung"), ("5009", "C"), ("5010", "ignored"))
    assert bill.icds == [] and bill.gnrs[0].subs[0].optional_texts == {"organ": "lung", "corona": "C"}


def test_rebound_logger(monkeypatch):
    logger = type("Logger", (), {"warning": Recorder()})()
    monkeypatch.setattr(kvdt_ingest, "parsinglogger", logger)
    case(manager(), DAY, FEE, ("5006", "x"), ("5098", "3"))
    assert [args for args, _ in logger.warning.calls] == [
        ("Could not parse time literal for tag 5006: Expected 'HHMM' got 'x' instead",),
        ("Betriebsstätte 3 in keinem header gefunden. Fehler sind zu erwarten.",)]


def test_failing_logger_carries_the_parse_error(monkeypatch):
    class Broken:
        def warning(self, text):
            raise RuntimeError("logger down")

    monkeypatch.setattr(kvdt_ingest, "parsinglogger", Broken())
    with pytest.raises(RuntimeError) as info:
        case(manager(), DAY, FEE, ("5006", "x"))
    assert isinstance(info.value.__context__, ValueError)


def test_text_table_that_empties_the_record(monkeypatch):
    container = record("0101", DAY, FEE, ("5009", "T"), FEE)

    class Hints:
        def __contains__(self, key):
            container.data.clear()
            return key == "5009"

    monkeypatch.setattr(kvdt_ingest, "text_datahints", Hints())
    m = manager()
    handle_010_(m, container)
    (bill,) = m.datacontainer["bills"]
    # the pair in hand is handled, the rest of the list is gone
    assert len(bill.gnrs) == 1 and bill.gnrs[0].subs == [] and container.data == []


def test_the_note_of_a_field_before_any_fee_entry_is_made_before_the_error():
    """Formatting the number for the note may run a pending collection; its
    callbacks must not find the error already raised."""
    import gc
    import time

    troubles = []

    def callback(phase, info):
        try:
            time.perf_counter()
        except SystemError as e:
            troubles.append(e)

    # Enough service days, made without running any Python code, to leave a
    # collection pending when the site number is formatted.
    days = [("5000", "20240105")] * (3 * gc.get_threshold()[0])
    m = manager()
    gc.collect()
    gc.callbacks.append(callback)
    try:
        with pytest.raises(AttributeError) as caught:
            kvdt_ingest.handle_010_(m, record("0101", *days, ("5098", "12")))
    finally:
        gc.callbacks.remove(callback)
    assert caught.value.__notes__ == ["Location 12 attachment, before subgnr."]
    assert troubles == []


def test_the_range_is_looked_up_again_after_a_comparison_that_ran_code():
    """A stored bound whose comparison replaces the range: the widened bound
    lands in the range found after it, as does the next bound."""
    replacement = {"newest": datetime.date(1900, 1, 1), "oldest": datetime.date(2030, 1, 1)}

    class Moving(datetime.date):
        def __gt__(self, other):
            m.datacontainer["meta"]["timerange"] = replacement
            return False

    m = manager()
    m.datacontainer["meta"]["timerange"]["newest"] = Moving(1900, 1, 1)
    case(m, ("5000", "20240105"))
    assert replacement == {"newest": datetime.date(2024, 1, 5), "oldest": datetime.date(2024, 1, 5)}


def test_the_walk_sees_the_record_as_changed_before_it(monkeypatch):
    """Code run by the record-level steps (here the host's gender table)
    replaces and adds fields; the walk reads the list as it is then."""
    container = record("0101", ("3110", "W"), ("6001", "A00"), ("6001", "B00"))

    class Genders(dict):
        def __getitem__(self, key):
            container.data[1] = ("6001", "Z99")
            container.data.append(("3673", "C00"))
            return 2

    monkeypatch.setattr(kvdt_ingest, "gender_matrix", Genders())
    m = manager()
    handle_010_(m, container)
    bill = m.datacontainer["bills"][-1]
    assert [(icd.code, icd.acute) for icd in bill.icds] == [("Z99", True), ("B00", True), ("C00", False)]
