import datetime

import pytest
from handler_helpers import HEADER, Recorder, case, manager, record

import kvdt_ingest
from kvdt_ingest import Container, DataManager, handle_010_, wrap_adt
from dizivovududo.formats import Address, Bill, Patient
from lookup_setup import cache_sasc
from refdata import gender_matrix, skt_indicating_iknr

UNKNOWN_COUNTRY = cache_sasc.code_index[999]
SKT_PAYER = min(skt_indicating_iknr)


def test_record_with_only_a_patient_number():
    m = manager(grab_ids=1, use_latest_patient_id=0)
    before = datetime.date.today()
    bill = case(m, ("3000", "4711"))
    after = datetime.date.today()

    assert list(m.datacontainer["patients"]) == ["4711"]
    patient = m.datacontainer["patients"]["4711"]
    assert type(patient) is Patient
    assert patient[:2] == ("Unbekannt", "Unbekannt") and patient.birthday in {before, after}
    assert patient.gender == gender_matrix["U"] and patient.carddate is None and patient.insuree_id == ""
    assert patient.address == (UNKNOWN_COUNTRY, 0, "Unbekannter Ort", "Unbekannte Straße", "0")
    assert patient.address.sasc is UNKNOWN_COUNTRY

    assert type(bill) is Bill and bill.patient == "4711" and bill.quarter is None
    numbers = {k: getattr(bill, k) for k in ("payer", "cost_object", "transfer_doctor", "transfer_location",
                                             "tsvg_code", "subtype", "dmp_marking", "adt_code", "go_position",
                                             "co_contractor")}
    assert numbers == {"payer": 999999999, "cost_object": 0, "transfer_doctor": 999999900,
                       "transfer_location": 179999900, "tsvg_code": 0, "subtype": -1, "dmp_marking": 0,
                       "adt_code": 1, "go_position": 26, "co_contractor": 0}
    assert (bill.diagtext, bill.appointment_date, bill.is_skt) == ("", None, False)
    assert (bill.icds, bill.gnrs, bill.rlv_relevant) == ([], [], set())
    assert m.datacontainer["payers"] == {}
    assert m.datacontainer["patient_numeric_id_mapping"] == {} and m.datacontainer["insuree_id_mapping"] == {}
    assert m.carddateregister == {}


def test_record_level_fields():
    m = manager(header=HEADER)
    bill = case(
        m,
        ("3000", "17"), ("3101", "Muster"), ("3102", "Erika"), ("3103", "19800615"), ("3110", "W"),
        ("3114", "F"), ("3112", "75001"), ("3113", "Paris"), ("3107", "Rue"), ("3109", "5a"),
        ("3119", "X123"), ("4106", "00"), ("4103", "3"), ("4115", "20240105"), ("4111", "104"),
        ("4134", "AOK"), ("4242", "123456700"), ("4218", "987654300"), ("4207", "Verdacht"),
        ("4239", "-20"), ("4132", "7"), ("4131", "07"),
        adt_code=4,
    )
    patient = m.datacontainer["patients"]["17"]
    assert patient == Patient("Erika", "Muster", datetime.date(1980, 6, 15), gender_matrix["W"], None,
                              Address(cache_sasc.merged_lookup["F"], 75001, "Paris", "Rue", "5a"), "X123")
    assert bill.quarter is m.quarter and m.quarter == (2024, 1)
    assert (bill.payer, bill.cost_object, bill.tsvg_code, bill.transfer_doctor, bill.transfer_location) == (
        104, 0, 3, 123456700, 987654300)
    assert (bill.subtype, bill.dmp_marking, bill.adt_code, bill.diagtext) == (-20, 7, 4, "Verdacht")
    assert bill.appointment_date == datetime.date(2024, 1, 5) and bill.is_skt is True and bill._skt is False
    assert m.datacontainer["payers"] == {104: "AOK"}
    assert m.datacontainer["insuree_id_mapping"] == {bill: "X123"}
    assert m.datacontainer["patient_numeric_id_mapping"] == {}


@pytest.mark.parametrize(
    "grab_ids, latest, tuple_key, mapped",
    [(0, 0, True, False), (1, 0, False, False), (0, 1, True, True), (1, 1, True, True), (7, -3, True, True)],
)
def test_patient_key(grab_ids, latest, tuple_key, mapped):
    m = manager(grab_ids, latest)
    bill = case(m, ("3000", "4711"), ("3101", "Muster"), ("3102", "Erika"), ("3103", "19800615"))
    key = ("Erika", "Muster", datetime.date(1980, 6, 15)) if tuple_key else "4711"
    assert bill.patient == key and list(m.datacontainer["patients"]) == [key]
    assert m.datacontainer["patient_numeric_id_mapping"] == ({bill: "4711"} if mapped else {})


@pytest.mark.parametrize("grab_ids, latest", [(1, 0), (1, 1)])
def test_empty_patient_number(grab_ids, latest):
    m = manager(grab_ids, latest)
    bill = case(m, ("3000", ""))
    assert (bill.patient == "") is (latest == 0)
    assert m.datacontainer["patient_numeric_id_mapping"] == {}


def test_record_without_patient_number_gets_the_tuple_key():
    m = manager(1, 1)
    bill = case(m, ("3101", "A"), ("3101", "B"))  # the later value counts
    assert bill.patient[:2] == ("Unbekannt", "B")
    assert m.datacontainer["patient_numeric_id_mapping"] == {}


def test_patient_number_must_be_text_for_the_mapping():
    m = manager(1, 1)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        handle_010_(m, record("0101", ("3000", 4711)))
    assert m.datacontainer["patients"] == {}
    # without the mapping the number becomes the key; the walk refuses it later
    m.use_latest_patient_id = 0
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        handle_010_(m, record("0101", ("3000", 4711)))
    assert list(m.datacontainer["patients"]) == [4711] and m.datacontainer["bills"] == []


@pytest.mark.parametrize(
    "value, expected",
    [("D-123", 123), ("081", 81), ("abc", 0), ("", 0), (None, 0), ("١٢٣", 123), (" 1 2 ", 12)],
)
def test_postal_code(value, expected):
    m = manager()
    case(m, ("3000", "1"), ("3112", value))
    assert m.datacontainer["patients"]["1"].address.postal_code == expected


@pytest.mark.parametrize("value", ["12\u00b2", "\u00bd"])
def test_postal_code_with_a_numeric_non_digit(value):
    with pytest.raises(ValueError, match="invalid literal for int"):
        case(manager(), ("3112", value))


def test_postal_code_of_another_sequence_asks_each_element():
    class Char(str):
        def isnumeric(self):
            return self != "x"

    m = manager()
    with pytest.raises(TypeError, match=r"^Expected str, got list$"):  # the walk takes only texts
        handle_010_(m, record("0101", ("3000", "1"), ("3112", [Char("x"), Char("4"), Char("2")])))
    assert m.datacontainer["patients"]["1"].address.postal_code == 42


@pytest.mark.parametrize(
    "pairs, country",
    [([], UNKNOWN_COUNTRY), ([("3114", "D")], cache_sasc.merged_lookup["D"]),
     ([("3114", "129")], cache_sasc.code_index[129]), ([("3114", "ZZ")], UNKNOWN_COUNTRY)],
)
def test_country(pairs, country):
    m = manager()
    case(m, ("3000", "1"), *pairs)
    assert m.datacontainer["patients"]["1"].address.sasc is country


def test_missing_address_parts_come_from_the_default_address(monkeypatch):
    defaults = Address(UNKNOWN_COUNTRY, 99, "Ort", "Weg", "1b")
    monkeypatch.setattr(kvdt_ingest, "address_defaults", defaults)
    m = manager()
    case(m, ("3000", "1"), ("3107", ""))
    assert m.datacontainer["patients"]["1"].address == (UNKNOWN_COUNTRY, 99, "Ort", "", "1b")


@pytest.mark.parametrize(
    "pairs, payer, cost_object",
    [
        ([("4106", "-1")], 999999999, 0),
        ([("4111", str(SKT_PAYER)), ("4106", "0")], SKT_PAYER, 99),
        ([("4111", str(SKT_PAYER))], SKT_PAYER, 99),
        ([("4111", str(SKT_PAYER)), ("4106", "-1")], SKT_PAYER, 99),
        ([("4111", str(SKT_PAYER)), ("4106", "5")], SKT_PAYER, 5),
        ([("4111", "104"), ("4106", "0")], 104, 0),
        ([("4111", " 104 ")], 104, 0),
        ([("4111", "12x")], 999999999, 0),
        ([("4111", None)], 999999999, 0),
    ],
)
def test_payer_and_cost_object(pairs, payer, cost_object):
    bill = case(manager(), *pairs)
    assert (bill.payer, bill.cost_object) == (payer, cost_object)


def test_unreadable_payer_skips_the_payer_rules(monkeypatch):
    monkeypatch.setattr(kvdt_ingest, "skt_indicating_iknr", {999999999})
    m = manager()
    assert case(m, ("4111", "12x"), ("4134", "K")).cost_object == 0
    assert case(m).cost_object == 0
    assert m.datacontainer["payers"] == {}


def test_payer_names():
    m = manager()
    case(m, ("4111", "104"))
    assert m.datacontainer["payers"] == {104: "Unbekannte Kasse"}
    m.datacontainer["payers"][105] = "AOK"
    case(m, ("4111", "105"))
    assert m.datacontainer["payers"] == {104: "Unbekannte Kasse", 105: "AOK"}
    case(m, ("4111", "104"), ("4134", "K"))
    assert m.datacontainer["payers"][104] == "K"
    case(m, ("4111", "104"))
    assert m.datacontainer["payers"][104] == "K"
    case(m, ("4111", "104"), ("4134", ""))
    assert m.datacontainer["payers"][104] == ""


@pytest.mark.parametrize(
    "field, value, error, stored",
    [("4106", "-2", OverflowError, True), ("4111", "-5", OverflowError, True), ("4242", "-5", OverflowError, True),
     ("4218", "4294967296", OverflowError, True), ("4103", "256", OverflowError, True),
     ("4239", "40000", OverflowError, True), ("4239", "x", ValueError, True), ("4132", "x", ValueError, True),
     ("4106", "x", ValueError, False), ("4103", "x", ValueError, False), ("4106", "1.5", ValueError, False)],
)
def test_numbers_that_fail(field, value, error, stored):
    m = manager()
    with pytest.raises(error):
        kvdt_ingest.handle_010_(m, record("0101", ("3000", "1"), ("4111", "104"), (field, value)))
    # what came before the failure stays: the patient is stored after the
    # record-level numbers and before the bill
    assert ("1" in m.datacontainer["patients"]) is stored
    assert bool(m.datacontainer["payers"]) is stored
    assert m.datacontainer["bills"] == []


@pytest.mark.parametrize("field, placeholder", [("4242", 999999900), ("4218", 179999900)])
@pytest.mark.parametrize("value", ["", "x", None])
def test_transfer_fallbacks(field, placeholder, value):
    bill = case(manager(), (field, value))
    assert getattr(bill, {"4242": "transfer_doctor", "4218": "transfer_location"}[field]) == placeholder


@pytest.mark.parametrize("value, skt", [("07", True), ("7", False), ("070", False), ("", False), (None, False)])
def test_skt_marker(value, skt):
    assert case(manager(), ("4131", value)).is_skt is skt


def test_card_date_register_keeps_the_latest():
    m = manager()
    for date in ("20240210", "20240105", ""):
        case(m, ("3000", "1"), ("4109", date))
    for date in ("20240105", "20240210"):
        case(m, ("3000", "2"), ("4109", date))
    case(m, ("3000", "3"), ("4109", ""))
    assert m.carddateregister == {"1": datetime.date(2024, 2, 10), "2": datetime.date(2024, 2, 10)}
    m.convert()
    patients = m.datacontainer["patients"]
    assert patients["1"].carddate == patients["2"].carddate == datetime.date(2024, 2, 10)
    assert patients["3"].carddate is None


def test_birthday_and_gender():
    m = manager()
    case(m, ("3000", "1"), ("3103", "20231399"), ("3110", "M"))
    assert m.datacontainer["patients"]["1"][2:4] == (datetime.date(2023, 12, 31), gender_matrix["M"])
    with pytest.raises(KeyError):
        case(m, ("3000", "2"), ("3110", "Q"))
    with pytest.raises(TypeError, match="constr"):
        case(m, ("3000", "2"), ("3103", None))


def test_case_record_before_adt0_and_quarter_read_at_the_bill():
    m = manager()
    assert case(m).quarter is None
    m.quarter = "any object"
    assert case(m).quarter == "any object"


def test_the_bound_model_is_called(monkeypatch):
    calls = {name: Recorder(result=name) for name in ("Address", "Patient", "Bill", "convert_date")}
    lookup = Recorder(result="country")
    calls["Address"].get_sasc_from_potential_short_text = lookup
    for name, fake in calls.items():
        monkeypatch.setattr(kvdt_ingest, name, fake)
    gender = Recorder(result="gender")
    monkeypatch.setattr(kvdt_ingest, "gender_matrix", type("Matrix", (), {"__getitem__": lambda s, k: gender(k)})())
    m = manager(1, 0)
    kvdt_ingest.handle_010_(m, record("0101", ("3000", "9"), ("3103", "b"), ("4115", "a"), ("3110", "W")), 2)
    defaults = kvdt_ingest.address_defaults
    assert lookup.calls == [((UNKNOWN_COUNTRY,), {})]
    assert calls["Address"].calls == [
        (("country", defaults.postal_code, defaults.location_name, defaults.street, defaults.street_number), {})]
    assert calls["Patient"].calls == [(("Unbekannt", "Unbekannt", "convert_date", "gender", None, "Address", ""), {})]
    assert calls["convert_date"].calls == [(("b",), {}), (("a",), {})]
    assert gender.calls == [(("W",), {})]
    args, kwargs = calls["Bill"].calls[0]
    assert args == ()
    assert list(kwargs) == ["icds", "patient", "payer", "cost_object", "quarter", "gnrs", "adt_code", "subtype",
                            "diagtext", "transfer_doctor", "transfer_location", "rlv_relevant", "tsvg_code",
                            "appointment_date", "dmp_marking", "skt"]
    assert kwargs["patient"] == "9" and kwargs["appointment_date"] == "convert_date" and kwargs["adt_code"] == 2
    assert m.datacontainer["bills"] == ["Bill"] and m.datacontainer["patients"] == {"9": "Patient"}


def test_tuple_key_is_read_back_from_the_patient(monkeypatch):
    class Person:
        def __init__(self, *args):
            self.firstname, self.lastname, self.birthday = "F", "L", "B"

    monkeypatch.setattr(kvdt_ingest, "Patient", Person)
    assert case(manager(0, 0), ("3102", "ignored")).patient == ("F", "L", "B")


@pytest.mark.parametrize(
    "spoil, pairs, error, message",
    [
        (lambda m: setattr(m, "datacontainer", None), [], TypeError, "'NoneType' object is not subscriptable"),
        (lambda m: setattr(m, "carddateregister", None), [("4109", "20240101")], AttributeError,
         "'NoneType' object has no attribute 'get'"),
        (lambda m: m.datacontainer.pop("patients"), [], KeyError, "'patients'"),
        (lambda m: m.datacontainer.pop("payers"), [("4111", "1")], KeyError, "'payers'"),
        (lambda m: m.datacontainer.pop("bills"), [], KeyError, "'bills'"),
        (lambda m: m.datacontainer.pop("insuree_id_mapping"), [("3119", "X")], KeyError, "'insuree_id_mapping'"),
        (lambda m: m.datacontainer.update(bills=None), [], AttributeError,
         "'NoneType' object has no attribute 'append'"),
    ],
)
def test_result_failures(spoil, pairs, error, message):
    m = manager()
    spoil(m)
    with pytest.raises(error) as info:
        handle_010_(m, record("0101", ("3000", "1"), *pairs))
    assert str(info.value) == message


def test_register_none_matters_only_with_a_card_date():
    m = manager()
    m.carddateregister = None
    case(m, ("3000", "1"), ("4109", ""))


def test_failure_keeps_earlier_writes():
    m = manager()
    with pytest.raises(ValueError):
        handle_010_(m, record("0101", ("3000", "1"), ("4109", "20240101"), ("4111", "5"), ("4239", "x")))
    assert list(m.datacontainer["patients"]) == ["1"] and m.datacontainer["payers"] == {5: "Unbekannte Kasse"}
    assert m.carddateregister == {"1": datetime.date(2024, 1, 1)} and m.datacontainer["bills"] == []


@pytest.mark.parametrize(
    "data, error, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([("3000", "1", "x")], ValueError, "too many values to unpack (expected 2)"),
        ([("3000",)], ValueError, "need more than 1 value to unpack"),
        ([([], "1")], TypeError, "unhashable type: 'list'"),
    ],
)
def test_record_failures(data, error, message):
    container = Container("0101")
    container.data = data
    with pytest.raises(error) as info:
        handle_010_(manager(), container)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "handle_010_() takes at least 2 positional arguments (0 given)"),
        ((1, 2, 3, 4), {}, "handle_010_() takes at most 3 positional arguments (4 given)"),
        ((1, 2), {"code": 1}, "handle_010_() got an unexpected keyword argument 'code'"),
        ((1, 2, 3), {"adt_code": 1}, "handle_010_() got multiple values for keyword argument 'adt_code'"),
        # adt_code is converted before the two type tests
        ((None, None, "3"), {}, "Argument 'adt_code' has incorrect type (expected int, got str)"),
        ((None, None), {}, "Argument 'manager' has incorrect type (expected kvdt_ingest.DataManager, got NoneType)"),
        ((DataManager([], 1, 1), None), {},
         "Argument 'container' has incorrect type (expected kvdt_ingest.Container, got NoneType)"),
    ],
)
def test_handle_010_calling_form(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        handle_010_(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("code, stored", [(None, 1), (3, 3), (2.9, 2), (True, 1)])
def test_adt_code(code, stored):
    m = manager()
    args = () if code is None else (code,)
    handle_010_(m, record("0101"), *args)
    handle_010_(container=record("0101"), manager=m, **({} if code is None else {"adt_code": code}))
    assert [b.adt_code for b in m.datacontainer["bills"]] == [stored, stored]


def test_adt_code_out_of_range_fails_at_the_bill():
    with pytest.raises(OverflowError):
        handle_010_(manager(), record("0101"), 256)


@pytest.mark.parametrize("number", [1, 2, 3, 4])
def test_module_handlers(number):
    handler = getattr(kvdt_ingest, f"handle_010{number}")
    m = manager(header=HEADER)
    assert handler(m, record("0101", ("3000", "1"), ("5000", "20240110"), ("5001", "01100"))) is None
    handle_010_(m, record("0101", ("3000", "1"), ("5000", "20240110"), ("5001", "01100")), number)
    first, second = m.datacontainer["bills"]
    assert first.asdict().keys() == second.asdict().keys()
    assert {k: v for k, v in first.asdict().items() if k not in ("icds", "gnrs")} == {
        k: v for k, v in second.asdict().items() if k not in ("icds", "gnrs")}
    assert first.adt_code == number and first.gnrs[0].subs[0].nr == "01100"


@pytest.mark.parametrize("value, code", [(2.7, 2), (True, 1), (4, 4)])
def test_wrap_adt(value, code, monkeypatch):
    wrapper = wrap_adt(value)
    assert wrapper is not wrap_adt(value)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        "wrapper", "wrap_adt.<locals>.wrapper", "kvdt_ingest", None)
    assert wrapper.__annotations__ == {"manager": "DataManager", "container": "Container"}
    fake = Recorder(result="ignored")
    monkeypatch.setattr(kvdt_ingest, "handle_010_", fake)
    m, c = manager(), record("0101")
    assert wrapper(m, c) is None and wrapper(container=c, manager=m) is None
    assert fake.calls == [((m, c), {"adt_code": code})] * 2
    assert type(fake.calls[0][1]["adt_code"]) is int


def test_wrapper_passes_the_handler_failure_through(monkeypatch):
    error = LookupError("from the handler")

    def failing(manager, container, adt_code):
        raise error

    monkeypatch.setattr(kvdt_ingest, "handle_010_", failing)
    with pytest.raises(LookupError) as info:
        kvdt_ingest.handle_0102(manager(), record("0102"))
    assert info.value is error and not hasattr(error, "__notes__")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: wrap_adt(), "wrap_adt() takes exactly 1 positional argument (0 given)"),
        (lambda: wrap_adt(1, 2), "wrap_adt() takes exactly 1 positional argument (2 given)"),
        (lambda: wrap_adt("2"), "Argument 'adt_code' has incorrect type (expected int, got str)"),
        (lambda: wrap_adt(1, code=2), "wrap_adt() got an unexpected keyword argument 'code'"),
        (lambda: wrap_adt(1)(), "wrapper() takes exactly 2 positional arguments (0 given)"),
        (lambda: wrap_adt(1)(1, 2, 3), "wrapper() takes exactly 2 positional arguments (3 given)"),
        (lambda: wrap_adt(1)(manager(), "c"),
         "Argument 'container' has incorrect type (expected kvdt_ingest.Container, got str)"),
        (lambda: wrap_adt(1)("m", "c"),
         "Argument 'manager' has incorrect type (expected kvdt_ingest.DataManager, got str)"),
    ],
)
def test_wrap_adt_calling_form(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_wrapper_checks_before_calling(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(kvdt_ingest, "handle_010_", fake)
    with pytest.raises(TypeError):
        kvdt_ingest.handle_0101(None, record("0101"))
    assert fake.calls == []
    assert wrap_adt(adt_code=3)(manager(), record("0101")) is None and fake.calls[0][1] == {"adt_code": 3}


@pytest.mark.parametrize("shape", [tuple, list, "mixed"])
def test_pairs_of_any_shape(shape):
    pairs = [("3000", "1"), ("3101", "A"), ("4111", "104"), ("3101", "B"), ("4106", "3"), ("5000", "20240110"),
             ("5001", "01100")]
    made = [tuple(p) for p in pairs] if shape == "mixed" else [shape(p) for p in pairs]
    if shape == "mixed":
        made[3] = list(made[3])
    m = manager()
    container = Container("0101")
    container.data = made
    handle_010_(m, container)
    (bill,) = m.datacontainer["bills"]
    assert m.datacontainer["patients"]["1"].lastname == "B"
    assert (bill.payer, bill.cost_object, len(bill.gnrs[0].subs)) == (104, 3, 1)


class Boom(Exception):
    pass


class Stop(BaseException):
    pass


class Hostile:
    def __init__(self, error=Boom):
        self.error = error

    def __hash__(self):
        raise self.error

    def __bool__(self):
        raise self.error

    def __int__(self):
        raise self.error

    def __eq__(self, other):
        raise self.error


@pytest.mark.parametrize(
    "pairs, error",
    [
        ([(Hostile(), "x")], Boom),  # its hash, in the record's dictionary
        ([("3112", Hostile())], Boom),  # its truth value
        ([("4109", Hostile())], Boom),
        ([("4111", Hostile(Stop))], Stop),  # only the Exception family falls back
        ([("4242", Hostile(Stop))], Stop),
    ],
)
def test_hostile_values(pairs, error):
    m = manager()
    container = Container("0101")
    container.data = [("3000", "1"), *pairs]
    with pytest.raises(error):
        handle_010_(m, container)


def test_hostile_payer_falls_back():
    m = manager()
    container = Container("0101")
    container.data = [("3000", "1"), ("4111", Hostile()), ("4242", Hostile()), ("4218", Hostile())]
    with pytest.raises(TypeError, match="^Expected str, got Hostile$"):  # the walk refuses it later
        handle_010_(m, container)
    assert m.datacontainer["payers"] == {}


def test_pair_that_empties_its_record():
    container = Container("0101")

    class Pair:
        def __iter__(self):
            container.data.clear()
            return iter(("3101", "X"))

    container.data = [("3000", "1"), Pair(), ("3102", "gone")]
    m = manager()
    handle_010_(m, container)
    assert m.datacontainer["patients"]["1"][:2] == ("Unbekannt", "X")
    assert m.datacontainer["bills"][0].gnrs == []
