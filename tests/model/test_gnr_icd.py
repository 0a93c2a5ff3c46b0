import copy
import datetime
import gc
import pickle
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import dizivovududo.formats as formats
from dizivovududo.formats import GNR, ICD, Sub

DAY = datetime.date(2024, 4, 2)
GNR_SUMS = (0xC8120CA, 0x5FCD8E5, 0x1E9B564)
ICD_SUMS = (0x401D7AB, 0x312017E, 0x46455F6)


def arg_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def notes(exc):
    return getattr(exc, "__notes__", [])


class Crash:
    def __bool__(self):
        raise ZeroDivisionError("bool")


class MyList(list):
    pass


class MyStr(str):
    pass


def sub():
    return Sub("01100", 1, 2, 1, None, 0)


# --- GNR ----------------------------------------------------------------------------


def test_gnr_construction():
    subs = [sub()]
    g = GNR(DAY, subs)
    assert g.date is DAY and g.subs is subs
    g.subs.append(sub())
    assert len(g.subs) == 2 and subs is g.subs
    alone = GNR(date=DAY)
    assert alone.subs is None and alone.asdict() == {"date": DAY, "subs": None}
    assert GNR(subs=None, date=None).date is None
    assert gc.is_tracked(g)


@pytest.mark.parametrize("subs, got, note", [((), "tuple", False), (MyList(), "MyList", True), ({}, "dict", False)])
def test_gnr_subs_must_be_a_list(subs, got, note):
    with pytest.raises(TypeError) as info:
        GNR(DAY, subs)
    assert str(info.value) == arg_type("subs", "list", got)
    assert bool(notes(info.value)) is note


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes at least 1 positional argument (0 given)"),
        ((), {"subs": []}, "__init__() takes at least 1 positional argument (0 given)"),
        ((1, [], 3), {}, "__init__() takes at most 2 positional arguments (3 given)"),
        ((1,), {"date": 2}, "__init__() got multiple values for keyword argument 'date'"),
        ((1,), {"day": 2}, "__init__() got an unexpected keyword argument 'day'"),
    ],
)
def test_gnr_call_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        GNR(*args, **kwargs)
    assert str(info.value) == message


def test_gnr_attributes_and_asdict():
    g = GNR(DAY, [])
    g.date = "any"
    subs = [sub()]
    g.subs = subs
    d = g.asdict()
    assert d == {"date": "any", "subs": subs} and d["subs"] is subs and list(d) == ["date", "subs"]
    for bad, got in (((), "tuple"), (MyList(), "MyList")):
        with pytest.raises(TypeError, match=f"^Expected list, got {got}$"):
            g.subs = bad
    del g.date, g.subs
    assert g.date is None and g.subs is None


# --- ICD --------------------------------------------------------------------------


def test_icd_construction():
    d = ICD("A01.1", 1, "G", "")
    assert (d.code, d.acute, d.confidence, d.location) == ("A01.1", True, "G", "")
    k = ICD(location="L", confidence="V", acute=0, code="B")
    assert (k.code, k.acute, k.confidence, k.location) == ("B", False, "V", "L")
    assert not gc.is_tracked(d)


@pytest.mark.parametrize("acute, expected", [("", False), ("no", True), (None, False), ([0], True)])
def test_icd_acute_is_a_truth_value(acute, expected):
    assert ICD("A", acute, "G", "").acute is expected


@pytest.mark.parametrize(
    "args, message, note",
    [
        (("A", True, "G"), "__init__() takes exactly 4 positional arguments (3 given)", False),
        (("A", True, "G", "", 5), "__init__() takes exactly 4 positional arguments (5 given)", False),
        ((None, True, None, None), arg_type("code", "str", "NoneType"), False),
        (("A", True, None, ""), arg_type("confidence", "str", "NoneType"), False),
        (("A", True, "G", 1), arg_type("location", "str", "int"), False),
        (("A", True, MyStr("G"), ""), arg_type("confidence", "str", "MyStr"), True),
    ],
)
def test_icd_call_errors(args, message, note):
    with pytest.raises(TypeError) as info:
        ICD(*args)
    assert str(info.value) == message
    assert bool(notes(info.value)) is note


def test_icd_truth_test_comes_before_the_type_checks():
    with pytest.raises(ZeroDivisionError):
        ICD(None, Crash(), None, None)


def test_icd_failed_init_changes_nothing():
    d = ICD("A", True, "G", "")
    with pytest.raises(TypeError):
        d.__init__("B", False, "V", None)
    assert (d.code, d.acute, d.confidence, d.location) == ("A", True, "G", "")


def test_icd_attributes_and_asdict():
    d = ICD("A", "", "G", "R")
    d.confidence = None
    assert d.confidence is None
    for name in ("code", "confidence", "location"):
        with pytest.raises(TypeError, match="^Expected str, got int$"):
            setattr(d, name, 1)
        with pytest.raises(TypeError, match="^Expected str, got MyStr$"):
            setattr(d, name, MyStr())
    d.acute = "yes"
    assert d.acute is True
    with pytest.raises(ZeroDivisionError):
        d.acute = Crash()
    assert d.acute is True
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del d.acute
    del d.code
    assert d.code is None
    assert list(d.asdict().items()) == [("code", None), ("acute", True), ("confidence", None), ("location", "R")]


# --- the checksum-guarded pickled form --------------------------------------------------


def reduce_cases():
    fresh_icd = ICD.__new__(ICD)
    acute_only = ICD.__new__(ICD)
    acute_only.acute = True
    empty = []
    return [
        (GNR(DAY, empty), (formats.__pyx_unpickle_GNR, (GNR, 209789130, None), (DAY, empty))),
        (GNR.__new__(GNR), (formats.__pyx_unpickle_GNR, (GNR, 209789130, (None, None)))),
        (GNR(None, empty), (formats.__pyx_unpickle_GNR, (GNR, 209789130, None), (None, empty))),
        (fresh_icd, (formats.__pyx_unpickle_ICD, (ICD, 67229611, (False, None, None, None)))),
        (acute_only, (formats.__pyx_unpickle_ICD, (ICD, 67229611, (True, None, None, None)))),
        (ICD("A", True, "G", ""), (formats.__pyx_unpickle_ICD, (ICD, 67229611, None), (True, "A", "G", ""))),
    ]


@pytest.mark.parametrize("obj, expected", reduce_cases())
def test_reduce(obj, expected):
    reduced = obj.__reduce__()
    assert reduced == expected
    assert reduced[0] is expected[0]
    if len(expected) == 3:
        assert all(a is b for a, b in zip(reduced[2], expected[2]))


def test_reduce_looks_the_function_up_at_each_call(monkeypatch):
    marker = object()
    monkeypatch.setattr(formats, "__pyx_unpickle_GNR", marker)
    assert GNR(DAY).__reduce__()[0] is marker
    monkeypatch.delattr(formats, "__pyx_unpickle_ICD")
    with pytest.raises(NameError):
        ICD("A", 1, "G", "").__reduce__()


def test_pickling_methods_are_built_in():
    for cls in (GNR, ICD):
        assert type(vars(cls)["__reduce__"]).__name__ == "method_descriptor"
        assert type(vars(cls)["__setstate__"]).__name__ == "method_descriptor"
        assert "__getstate__" not in vars(cls)


@pytest.mark.parametrize(
    "unpickle, sums, names",
    [
        ("__pyx_unpickle_GNR", GNR_SUMS, "date, subs"),
        ("__pyx_unpickle_ICD", ICD_SUMS, "acute, code, confidence, location"),
    ],
)
@pytest.mark.parametrize("checksum, shown", [(1, "0x1"), (0xABCDEF, "0xabcdef"), (-5, "0x-5"), (0.0, "0x0")])
def test_incompatible_checksum(unpickle, sums, names, checksum, shown):
    cls = GNR if unpickle.endswith("GNR") else ICD
    with pytest.raises(pickle.PickleError) as info:
        getattr(formats, unpickle)(cls, checksum, None)
    expected = "Incompatible checksums ({} vs (0x{:x}, 0x{:x}, 0x{:x}) = ({}))".format(shown, *sums, names)
    assert str(info.value) == expected


class Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("checksum", GNR_SUMS + (float(GNR_SUMS[1]), Int(GNR_SUMS[2])))
def test_gnr_accepts_its_checksums(checksum):
    subs = []
    g = formats.__pyx_unpickle_GNR(GNR, checksum, (DAY, subs))
    assert type(g) is GNR and g.date is DAY and g.subs is subs


@pytest.mark.parametrize("checksum", ICD_SUMS)
def test_icd_accepts_its_checksums(checksum):
    d = formats.__pyx_unpickle_ICD(ICD, checksum, (1, "A", "G", "L"))
    assert (d.acute, d.code, d.confidence, d.location) == (True, "A", "G", "L")
    assert formats.__pyx_unpickle_ICD(ICD, checksum, None).code is None


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((GNR, 209789130), TypeError, "__pyx_unpickle_GNR() takes exactly 3 positional arguments (2 given)"),
        ((GNR, 209789130, None, 4), TypeError, "__pyx_unpickle_GNR() takes exactly 3 positional arguments (4 given)"),
        ((GNR, "209789130", None), TypeError, "an integer is required"),
        ((GNR, None, None), TypeError, "an integer is required"),
        ((GNR, 2**31, None), OverflowError, None),
        ((GNR, 209789130, [DAY, None]), TypeError, "expected tuple, got list"),
        ((ICD, 209789130, None), TypeError, None),
        ((int, 209789130, None), TypeError, None),
        ((5, 209789130, None), TypeError, None),
        ((GNR, 209789130, (DAY,)), IndexError, None),
        ((GNR, 209789130, (DAY, ())), TypeError, "Expected list, got tuple"),
    ],
)
def test_unpickle_errors(args, exc, message):
    with pytest.raises(exc) as info:
        formats.__pyx_unpickle_GNR(*args)
    if message is not None:
        assert message in str(info.value)


def test_unpickle_by_keyword_and_for_a_subclass():
    class Day(GNR):
        pass

    d = formats.__pyx_unpickle_GNR(__pyx_type=Day, __pyx_checksum=209789130, __pyx_state=None)
    assert type(d) is Day and d.date is None


def test_setstate():
    g = GNR.__new__(GNR)
    assert g.__setstate__((DAY, None, {}, "ignored")) is None
    assert g.date is DAY and g.subs is None
    with pytest.raises(TypeError, match="^cannot pass None into a C function argument that is declared 'not None'$"):
        g.__setstate__(None)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        g.__setstate__([1, []])
    with pytest.raises(IndexError):
        g.__setstate__(("new day",))
    assert g.date == "new day"
    with pytest.raises(AttributeError):
        g.__setstate__((DAY, [], {"extra": 1}))
    assert g.subs == []
    d = ICD("A", False, "G", "")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        d.__setstate__(([1], "B", 5, "L"))
    assert (d.acute, d.code, d.confidence, d.location) == (True, "B", "G", "")


class Day(GNR):
    pass


class Diagnosis(ICD):
    pass


def test_subclass_dict_travels_with_the_state():
    g = Day(DAY, [])
    g.note = "extra"
    reduced = g.__reduce__()
    assert reduced[1] == (Day, 209789130, None) and reduced[2] == (DAY, [], {"note": "extra"})
    back = pickle.loads(pickle.dumps(g))
    assert type(back) is Day and back.note == "extra" and back.date == DAY
    plain = Diagnosis.__new__(Diagnosis)
    assert plain.__reduce__() == (formats.__pyx_unpickle_ICD, (Diagnosis, 67229611, (False, None, None, None)))
    plain.tag = 1
    assert pickle.loads(pickle.dumps(plain)).tag == 1


def test_setstate_updates_any_dict_object():
    class Logged(GNR):
        pass

    g = Logged(DAY)
    g.__setstate__((None, None, {"a": 1}, {"b": 2}))
    assert vars(g) == {"a": 1}
    g.__setstate__((None, None, 0))
    assert vars(g) == {"a": 1}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol_without_fee_entries(protocol):
    for obj in (ICD("A", True, "G", ""), ICD.__new__(ICD), GNR(DAY, []), GNR(None)):
        back = pickle.loads(pickle.dumps(obj, protocol))
        assert type(back) is type(obj) and back.asdict() == obj.asdict()


def test_fee_entries_travel_in_their_own_form():
    g = GNR(DAY, [sub(), Sub("88194", 3, 4, 5, datetime.time(8), 6)])
    back = pickle.loads(pickle.dumps(g, 2))
    assert back.subs is not g.subs and back.subs[0] is not g.subs[0]
    assert [s.asdict() for s in back.subs] == [s.asdict() for s in g.subs]
    with pytest.raises(TypeError):
        pickle.dumps(g, 1)


def test_copies():
    subs = [sub()]
    g = GNR(DAY, subs)
    assert copy.copy(g).subs is subs
    deep = copy.deepcopy(g)
    assert deep.subs is not subs and deep.subs[0].asdict() == subs[0].asdict()
    d = ICD("A", True, "G", "")
    assert copy.deepcopy(d).asdict() == d.asdict()


def test_references_are_balanced():
    date, subs = object(), []
    before = sys.getrefcount(date), sys.getrefcount(subs)
    g = GNR(date, subs)
    for _ in range(50):
        g.__setstate__(g.__reduce__()[2])
        formats.__pyx_unpickle_GNR(GNR, 209789130, (date, subs))
        g.asdict()
    assert (sys.getrefcount(date), sys.getrefcount(subs)) == (before[0] + 1, before[1] + 1)
    del g
    assert (sys.getrefcount(date), sys.getrefcount(subs)) == before


def test_cycles_and_deep_chains_are_freed():
    freed = []

    class Mark:
        def __del__(self):
            freed.append(1)

    g = GNR(Mark(), [])
    g.subs.append(g)
    del g
    gc.collect()
    assert freed == [1]
    chain = GNR(None)
    for _ in range(200_000):
        chain = GNR(chain)
    del chain


ANY = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(max_size=3),
    st.lists(st.integers(), max_size=2),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.tuples(st.integers()),
)


@given(
    st.sampled_from(["__pyx_unpickle_GNR", "__pyx_unpickle_ICD"]),
    st.sampled_from([GNR, ICD, Day, Diagnosis, Sub, int, None]),
    st.one_of(st.sampled_from(GNR_SUMS + ICD_SUMS), st.integers(), st.floats(), st.none(), st.text(max_size=2)),
    st.one_of(st.none(), st.lists(ANY, max_size=6).map(tuple), ANY),
)
def test_unpickle_fuzz(name, cls, checksum, state):
    try:
        obj = getattr(formats, name)(cls, checksum, state)
    except (TypeError, ValueError, OverflowError, IndexError, AttributeError, pickle.PickleError):
        return
    obj.asdict()
    obj.__reduce__()


@given(st.sampled_from([GNR, ICD, Day, Diagnosis]), st.one_of(st.lists(ANY, max_size=6).map(tuple), ANY))
def test_setstate_fuzz(cls, state):
    obj = cls.__new__(cls)
    try:
        obj.__setstate__(state)
    except (TypeError, ValueError, IndexError, AttributeError):
        pass
    pickle.loads(pickle.dumps(obj, 2)).asdict()
