import copy
import datetime
import gc
import pickle
import sys
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from dizivovududo.formats import GNR, ICD, Bill, Sub

NUMBERS = [
    "payer",
    "cost_object",
    "transfer_doctor",
    "transfer_location",
    "tsvg_code",
    "go_position",
    "dmp_marking",
    "adt_code",
    "subtype",
    "co_contractor",
]
OBJECT_FIELDS = ["icds", "patient", "quarter", "gnrs", "diagtext", "rlv_relevant", "_skt", "appointment_date"]
U32 = ["payer", "cost_object", "transfer_doctor", "transfer_location"]
U8 = ["tsvg_code", "dmp_marking", "adt_code", "co_contractor"]


def arg_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def notes(exc):
    return getattr(exc, "__notes__", [])


def record(bill):
    return bill.__getstate__()["struct_bytes"]


def flags(bill):
    return record(bill)[24]


class Crash:
    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __index__(self):
        raise ZeroDivisionError("index")


class Index:
    def __index__(self):
        return 9


class MyList(list):
    pass


# --- construction -------------------------------------------------------------------


def test_default_bill():
    b, other = Bill(), Bill()
    assert b.icds == [] and b.gnrs == [] and b.rlv_relevant == set()
    assert type(b.icds) is list and type(b.rlv_relevant) is set
    assert b.icds is not other.icds and b.gnrs is not other.gnrs and b.rlv_relevant is not other.rlv_relevant
    assert b.diagtext == "" and b.patient is None and b.quarter is None and b.appointment_date is None
    assert [getattr(b, n) for n in NUMBERS] == [0, 0, 0, 0, 0, 26, 0, 0, -1, 0]
    assert b.is_skt is False and b._skt is False
    assert record(b) == bytes.fromhex("00000000 00000000 00000000 00000000 1A00 00 00 00 FFFF 00 20")


def test_record_layout_of_a_read_bill():
    b = Bill(payer=999999999, transfer_doctor=999999900, transfer_location=179999900, adt_code=2)
    assert record(b) == bytes.fromhex("FFC99A3B 00000000 9CC99A3B 9C94BA0A 1A00 00 00 02 FFFF 00 20")


def test_every_field_has_its_own_bytes():
    b = Bill(
        payer=0x04030201,
        cost_object=0x08070605,
        transfer_doctor=0x0C0B0A09,
        transfer_location=0x100F0E0D,
        go_position=0x1211,
        tsvg_code=0x13,
        dmp_marking=0x14,
        adt_code=0x15,
        subtype=-0x1000 + 0x17,
        co_contractor=0x18,
        skt=True,
    )
    assert record(b) == bytes(range(1, 0x16)) + bytes([0x17, 0xF0, 0x18, 0x30])
    assert b.subtype == -0x1000 + 0x17


def test_new_ignores_arguments():
    b = Bill.__new__(Bill, [1], "p", payer=5, anything=object())
    assert all(getattr(b, f) is None for f in OBJECT_FIELDS if f != "_skt") and b._skt is False
    assert (b.subtype, b.go_position, b.payer) == (0, 26, 0)
    assert record(b) == bytes(16) + b"\x1a" + bytes(8)


def test_init_stores_the_given_objects():
    icds, gnrs, rlv = [ICD("A", 1, "G", "")], [GNR(None, [])], {1}
    patient, quarter, when = ("A", "B", datetime.date(2000, 1, 1)), object(), datetime.date(2024, 1, 1)
    b = Bill(icds, patient, quarter, gnrs, "text", rlv, 1, when, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
    assert [getattr(b, f) for f in OBJECT_FIELDS] == [icds, patient, quarter, gnrs, "text", rlv, False, when]
    assert b.icds is icds and b.gnrs is gnrs and b.rlv_relevant is rlv and b.quarter is quarter
    assert [getattr(b, n) for n in NUMBERS] == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert b.is_skt is True and b._skt is False
    icds.append("later")
    assert b.icds[-1] == "later"


@pytest.mark.parametrize("param", NUMBERS)
@pytest.mark.parametrize("value, stored", [(3.9, 3), (True, 1), (Index(), 9), (-0.9, 0)])
def test_number_arguments_are_coerced(param, value, stored):
    assert getattr(Bill(**{param: value}), param) == stored


@pytest.mark.parametrize("param", NUMBERS)
@pytest.mark.parametrize(
    "value, exc, got", [("12", TypeError, "str"), (None, TypeError, "NoneType"), (b"1", TypeError, "bytes"), ([], TypeError, "list"), (Crash(), ZeroDivisionError, None)]
)
def test_bad_number_arguments(param, value, exc, got):
    with pytest.raises(exc) as info:
        Bill(**{param: value})
    if got:
        assert str(info.value) == arg_type(param, "int", got)
    assert not notes(info.value)


@pytest.mark.parametrize(
    "kwargs, param, expected, got, note",
    [
        ({"icds": ()}, "icds", "list", "tuple", False),
        ({"icds": MyList()}, "icds", "list", "MyList", True),
        ({"gnrs": {}}, "gnrs", "list", "dict", False),
        ({"diagtext": None}, "diagtext", "str", "NoneType", False),
        ({"rlv_relevant": frozenset()}, "rlv_relevant", "set", "frozenset", False),
        ({"rlv_relevant": []}, "rlv_relevant", "set", "list", False),
        # the first failing check wins
        ({"icds": (), "gnrs": ()}, "icds", "list", "tuple", False),
        ({"gnrs": (), "diagtext": None}, "gnrs", "list", "tuple", False),
        ({"diagtext": 1, "rlv_relevant": []}, "diagtext", "str", "int", False),
        ({"icds": (), "payer": "x"}, "payer", "int", "str", False),
    ],
)
def test_typed_arguments(kwargs, param, expected, got, note):
    b = Bill(payer=7)
    with pytest.raises(TypeError) as info:
        b.__init__(**kwargs)
    assert str(info.value) == arg_type(param, expected, got)
    assert bool(notes(info.value)) is note
    assert b.payer == 7 and b.icds == []


@pytest.mark.parametrize("how", ["left out", "given", "given as False"])
def test_second_init_resets_every_number(how):
    defaults = [0, 0, 0, 0, 0, 26, 0, 0, -1, 0]
    b = Bill(**dict(zip(NUMBERS, range(1, 11))))
    given = {"left out": {}, "given": dict(zip(NUMBERS, defaults)), "given as False": dict.fromkeys(NUMBERS, False)}
    b.__init__(**given[how])
    expected = [0] * 10 if how == "given as False" else defaults
    assert [getattr(b, n) for n in NUMBERS] == expected


def test_skt_truth_is_taken_first():
    with pytest.raises(ZeroDivisionError):
        Bill(skt=Crash(), payer="x")


def test_failed_range_check_leaves_a_partly_assigned_bill():
    b = Bill.__new__(Bill)
    icds = []
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned char$"):
        b.__init__(icds=icds, patient="P", diagtext="d", skt=1, payer=1, cost_object=2, transfer_doctor=3,
                   transfer_location=4, tsvg_code=300, go_position=5, subtype=5)
    assert b.icds is icds and b.patient == "P" and b.diagtext == "d" and b.gnrs == []
    assert (b.payer, b.cost_object, b.transfer_doctor, b.transfer_location) == (1, 2, 3, 4)
    assert (b.tsvg_code, b.go_position, b.subtype) == (0, 26, 0)
    assert b.is_skt is True and flags(b) == 0x30


def test_second_init_keeps_skt_flag_and_cached_answers():
    b = Bill(gnrs=[GNR(None, [Sub("88192", 1, 2, 3, None, 4)])])
    b._skt = True
    assert b.is_hzv_pseudo_gnr is True and b.has_asv is True
    b.__init__(payer=5)
    assert b._skt is True and b.payer == 5 and b.gnrs == []
    assert b.is_hzv_pseudo_gnr is True and b.has_asv is True and flags(b) == 0x2F


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,) * 19, {}, "__init__() takes at most 18 positional arguments (19 given)"),
        ((), {"skt_": 1}, "__init__() got an unexpected keyword argument 'skt_'"),
        (([],), {"icds": []}, "__init__() got multiple values for keyword argument 'icds'"),
    ],
)
def test_call_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Bill(*args, **kwargs)
    assert str(info.value) == message


# --- numeric properties -------------------------------------------------------------------

RANGES = (
    [(n, 0, 4294967295, "unsigned int", None) for n in U32]
    + [("go_position", 0, 65535, "unsigned short", "value too large to convert to unsigned short")]
    + [(n, 0, 255, "unsigned char", "value too large to convert to unsigned char") for n in U8]
    + [("subtype", -32768, 32767, None, "value too large to convert to short")]
)


def range_errors(low, high, ctype, too_large):
    # (value, message or None for the runtime's own conversion message)
    below = f"can't convert negative value to {ctype}" if ctype else too_large
    cases = [(low - 1, below), (high + 1, too_large), (2**64, None), (-(2**64), below if ctype else None)]
    if ctype and high < 2**32 - 1:
        cases.append((2**32, None))
    if not ctype:
        cases.append((2**31, None))
    return cases


@pytest.mark.parametrize("field, low, high, ctype, too_large", RANGES, ids=[r[0] for r in RANGES])
def test_number_ranges(field, low, high, ctype, too_large):
    b = Bill()
    for value in (low, high):
        setattr(b, field, value)
        assert getattr(b, field) == value
        assert getattr(Bill(**{field: value}), field) == value
    setattr(b, field, 1)
    for value, message in range_errors(low, high, ctype, too_large):
        for action in (lambda: setattr(b, field, value), lambda: b.__init__(**{field: value})):
            with pytest.raises(OverflowError) as info:
                action()
            if message is None:
                assert "short" not in str(info.value) and "char" not in str(info.value)
            else:
                assert str(info.value) == message
        assert getattr(b, field) == 1


@pytest.mark.parametrize("field", NUMBERS)
@pytest.mark.parametrize("value, got, note", [(True, "bool", True), (3.0, "float", False), (None, "NoneType", False), ("1", "str", False)])
def test_number_properties_take_exact_ints(field, value, got, note):
    b = Bill(**{field: 2})
    with pytest.raises(TypeError) as info:
        setattr(b, field, value)
    assert str(info.value) == arg_type("value", "int", got)
    assert bool(notes(info.value)) is note
    assert getattr(b, field) == 2
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(b, field)


def test_number_writes_leave_the_flag_byte():
    b = Bill(skt=True)
    for field in NUMBERS:
        setattr(b, field, 1)
    assert flags(b) == 0x30


# --- object properties --------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, accepted, rejected",
    [
        ("icds", [[1], None], [((), "list", "tuple"), (MyList(), "list", "MyList")]),
        ("gnrs", [[], None], [({}, "list", "dict")]),
        ("diagtext", ["x", None], [(b"x", "str", "bytes")]),
        ("rlv_relevant", [{1}, None], [(frozenset(), "set", "frozenset"), ([], "set", "list")]),
        ("patient", ["123", ("A", "B", None), None], []),
        ("quarter", [object(), None], []),
        ("appointment_date", [datetime.date(2024, 1, 1), None], []),
    ],
)
def test_object_properties(name, accepted, rejected):
    b = Bill()
    for value in accepted:
        setattr(b, name, value)
        assert getattr(b, name) is value
    for value, expected, got in rejected:
        with pytest.raises(TypeError, match=f"^Expected {expected}, got {got}$"):
            setattr(b, name, value)
    setattr(b, name, accepted[0])
    delattr(b, name)
    assert getattr(b, name) is None


def test_skt_flag():
    b = Bill()
    for value, expected in ((1, True), ("", False), ([0], True), (None, False)):
        b._skt = value
        assert b._skt is expected
    with pytest.raises(ZeroDivisionError):
        b._skt = Crash()
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del b._skt
    assert b._skt is False and b.is_skt is False


def test_no_instance_dict_no_weakref_immutable_class():
    b = Bill()
    with pytest.raises(AttributeError):
        b.undeclared = 1
    with pytest.raises(TypeError):
        Bill.extra = 1
    with pytest.raises(TypeError):
        del Bill.asdict
    with pytest.raises(TypeError):
        weakref.ref(b)
    assert Bill.__doc__ is None and Bill.payer.__doc__ is None and Bill.__setstate__.__doc__ is None


def test_bills_compare_and_hash_by_identity():
    a, b = Bill(patient="1"), Bill(patient="1")
    assert a != b and a == a
    mapping = {a: "x", b: "y"}
    assert len(mapping) == 2 and mapping[a] == "x"
    assert hash(a) == object.__hash__(a)


# --- asdict, state, pickling ------------------------------------------------------------


def test_asdict():
    icds, rlv = [ICD("A", 0, "G", "")], {"r"}
    b = Bill(icds=icds, patient="P", diagtext="x", rlv_relevant=rlv, payer=7, subtype=3, skt=1)
    d = b.asdict()
    assert list(d) == OBJECT_FIELDS[:6] + ["is_skt", "appointment_date"] + NUMBERS
    assert d["icds"] is icds and d["rlv_relevant"] is rlv and d["gnrs"] is b.gnrs
    assert d["is_skt"] is True and d["payer"] == 7 and d["subtype"] == 3 and d["go_position"] == 26
    with pytest.raises(TypeError, match=r"^asdict\(\) takes exactly 0 positional arguments \(1 given\)$"):
        b.asdict(1)


def test_asdict_of_a_new_bill_determines_is_skt(monkeypatch):
    import dizivovududo.formats as formats

    monkeypatch.setattr(formats, "skt_indicating_iknr", {12})
    b = Bill.__new__(Bill)
    b.cost_object = 12
    assert flags(b) == 0
    assert b.asdict()["is_skt"] is True
    assert flags(b) == 0x30


def test_getstate():
    b = Bill(patient="P", appointment_date="A", payer=1)
    b._skt = 1
    state = b.__getstate__()
    assert list(state) == OBJECT_FIELDS + ["struct_bytes"]
    assert all(state[f] is getattr(b, f) for f in OBJECT_FIELDS)
    assert state["_skt"] is True and state["struct_bytes"] == record(b) and len(state["struct_bytes"]) == 25


def full_state(**changes):
    state = {
        "icds": [],
        "patient": "P",
        "quarter": "Q",
        "gnrs": [],
        "diagtext": None,
        "rlv_relevant": None,
        "_skt": "yes",
        "appointment_date": "A",
        "struct_bytes": bytes(range(25)),
    }
    state.update(changes)
    return state


def test_setstate_copies_the_record_as_it_is():
    b = Bill()
    state = full_state()
    assert b.__setstate__(state) is None
    assert all(getattr(b, f) is state[f] for f in OBJECT_FIELDS if f != "_skt") and b._skt is True
    assert record(b) == bytes(range(25))
    assert b.payer == 0x03020100 and b.subtype == 0x1615 and flags(b) == 24
    b.__setstate__(state=full_state(struct_bytes=b"\xff" * 25))
    assert b.is_hzv_pseudo_gnr is True and b.has_asv is True and b.is_skt is True and b.subtype == -1


@pytest.mark.parametrize(
    "change, exc, message, restored",
    [
        ({"struct_bytes": bytes(24)}, ValueError, "Size mismatch in unpickling Bill struct", 8),
        ({"struct_bytes": bytes(26)}, ValueError, "Size mismatch in unpickling Bill struct", 8),
        ({"struct_bytes": bytearray(25)}, TypeError, "Expected bytes, got bytearray", 8),
        ({"struct_bytes": None}, TypeError, "object of type 'NoneType' has no len()", 8),
        ({"_skt": Crash()}, ZeroDivisionError, "bool", 6),
        ({"rlv_relevant": frozenset()}, TypeError, "Expected set, got frozenset", 5),
        ({"diagtext": 1}, TypeError, "Expected str, got int", 4),
        ({"gnrs": ()}, TypeError, "Expected list, got tuple", 3),
        ({"icds": MyList()}, TypeError, "Expected list, got MyList", 0),
    ],
)
def test_setstate_errors_leave_a_partly_restored_bill(change, exc, message, restored):
    b = Bill(patient="old", quarter="old", diagtext="old", appointment_date="old", payer=4)
    before = b.__getstate__()
    state = full_state(**change)
    with pytest.raises(exc) as info:
        b.__setstate__(state)
    assert str(info.value) == message
    after = b.__getstate__()
    for i, f in enumerate(OBJECT_FIELDS):
        expected = state[f] if i < restored else before[f]
        assert after[f] is (bool(expected) if f == "_skt" and i < restored else expected)
    assert after["struct_bytes"] == before["struct_bytes"]


def test_setstate_missing_key_and_mappings():
    b = Bill()
    state = full_state()
    del state["gnrs"]
    with pytest.raises(KeyError) as info:
        b.__setstate__(state)
    assert info.value.args == ("gnrs",) and b.quarter == "Q"

    class Mapping:
        def __getitem__(self, key):
            return full_state()[key]

    b.__setstate__(Mapping())
    assert b.patient == "P" and record(b) == bytes(range(25))
    with pytest.raises(TypeError):
        b.__setstate__(None)
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
        b.__setstate__()


def test_pickle_keeps_cached_answers():
    day = GNR(datetime.date(2024, 1, 3), [Sub("88194", 1, 2, 3, None, 0)])
    b = Bill(icds=[ICD("A", 1, "G", "")], patient="P", gnrs=[day], rlv_relevant={1}, payer=5, adt_code=3)
    b._skt = True
    assert b.is_hzv_pseudo_gnr is True and b.has_asv is False
    reduced = b.__reduce_ex__(2)
    assert reduced[0].__name__ == "__newobj__" and reduced[1] == (Bill,) and reduced[2] == b.__getstate__()
    back = pickle.loads(pickle.dumps(b))
    assert type(back) is Bill and back is not b and back != b
    assert record(back) == record(b) and back._skt is True
    back.gnrs[0].subs[0].nr = "00000"
    assert back.is_hzv_pseudo_gnr is True
    assert back.gnrs[0].date == day.date and back.icds[0].asdict() == b.icds[0].asdict()
    assert back.rlv_relevant == {1} and back.patient == "P"
    with pytest.raises(TypeError):
        pickle.dumps(b, 1)


def test_copies():
    b = Bill(gnrs=[GNR(None, [])], payer=3)
    shallow, deep = copy.copy(b), copy.deepcopy(b)
    assert shallow.gnrs is b.gnrs and deep.gnrs is not b.gnrs
    assert record(shallow) == record(deep) == record(b)
    assert deep.gnrs[0].subs == [] and deep.gnrs[0] is not b.gnrs[0]


class CaseBill(Bill):
    pass


def test_subclass():
    b = CaseBill(patient="P", payer=8)
    b.extra = 1
    assert type(b) is CaseBill and b.payer == 8 and b.is_skt is False and record(b) == record(Bill(payer=8))
    back = pickle.loads(pickle.dumps(b))
    assert type(back) is CaseBill and back.patient == "P" and back.payer == 8
    with pytest.raises(TypeError, match=r"expected dizivovududo\.formats\.Bill, got int"):
        Bill.asdict(5)


# --- ownership ----------------------------------------------------------------------


def test_gc_and_references():
    patient, quarter = object(), object()
    before = sys.getrefcount(patient), sys.getrefcount(quarter)
    b = Bill(patient=patient, quarter=quarter, appointment_date=patient)
    assert gc.is_tracked(b)
    for _ in range(50):
        b.__setstate__(b.__getstate__())
        b.asdict()
        b.__init__(patient=patient, quarter=quarter, appointment_date=patient)
    assert (sys.getrefcount(patient), sys.getrefcount(quarter)) == (before[0] + 2, before[1] + 1)
    del b
    assert (sys.getrefcount(patient), sys.getrefcount(quarter)) == before


@pytest.mark.parametrize("field", ["icds", "patient", "quarter", "gnrs", "rlv_relevant", "appointment_date"])
def test_cycles_are_collected(field):
    freed = []

    class Mark:
        def __del__(self):
            freed.append(1)

    b = Bill()
    holder = Mark()
    holder.bill = b
    value = {"icds": [holder], "gnrs": [holder], "rlv_relevant": {holder}}.get(field, holder)
    setattr(b, field, value)
    del b, holder, value
    gc.collect()
    assert freed == [1]


def test_deep_chain_is_freed():
    b = Bill()
    for _ in range(200_000):
        b = Bill(patient=b)
    del b


STATE_VALUE = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.text(max_size=2),
    st.binary(min_size=23, max_size=27),
    st.lists(st.integers(), max_size=2),
    st.sets(st.integers(), max_size=2),
    st.builds(bytearray, st.binary(max_size=25)),
)


@given(st.dictionaries(st.sampled_from(OBJECT_FIELDS + ["struct_bytes", "x"]), STATE_VALUE))
def test_setstate_fuzz(state):
    b = Bill()
    try:
        b.__setstate__(state)
    except (KeyError, TypeError, ValueError):
        pass
    b.asdict()
    pickle.loads(pickle.dumps(b))
    try:
        b.is_hzv_pseudo_gnr, b.has_asv, b.is_hzv, b.is_tsvg_with_special_codes({})
    except (TypeError, AttributeError):
        # a state's gnrs may be None or hold objects without `subs`
        assert not all(isinstance(g, GNR) for g in b.gnrs or [None])
