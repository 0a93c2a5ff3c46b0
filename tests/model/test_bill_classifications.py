import pickle
from types import SimpleNamespace

import pytest

import dizivovududo.formats as formats
from dizivovududo.formats import GNR, Bill, Sub


class FeeEntry(Sub):
    """A subclass reaches the attribute-based path."""


def duck(nr, location=0, asv=0):
    return SimpleNamespace(nr=nr, location=location, asv=asv)


def sub(nr, location=0, asv=0, cls=Sub):
    entry = cls("", 1, location, 1, None, asv)
    entry.nr = nr
    return entry


def sub_subclass(nr, location=0, asv=0):
    return sub(nr, location, asv, FeeEntry)


# Each entry kind must give the same answers: a plain Sub is read directly,
# everything else through its attributes.
ENTRY_KINDS = [sub, sub_subclass, duck]


def bill_with(*days, **kwargs):
    return Bill(gnrs=[GNR(None, list(entries)) for entries in days], **kwargs)


def flags(bill):
    return bill.__getstate__()["struct_bytes"][24]


def with_flags(bill, value):
    state = bill.__getstate__()
    state["struct_bytes"] = state["struct_bytes"][:24] + bytes([value])
    bill.__setstate__(state)
    return bill


class Raising:
    def __init__(self, exc=ZeroDivisionError):
        self.exc = exc

    def __contains__(self, item):
        raise self.exc("contains")

    def __eq__(self, other):
        raise self.exc("eq")

    def __hash__(self):
        raise self.exc("hash")

    def __bool__(self):
        raise self.exc("bool")


@pytest.mark.parametrize("code", [0, 3, 255])
def test_is_tsvg_is_the_code_itself(code):
    value = Bill(tsvg_code=code).is_tsvg
    assert value == code and type(value) is int


def test_own_numbers_are_read_through_attributes():
    class Odd(Bill):
        tsvg_code = "T"
        adt_code = 3
        cost_object = 100027822

    b = Odd.__new__(Odd)
    assert b.is_tsvg == "T" and b.is_hzv is True and b.is_skt is True
    assert Bill.tsvg_code.__get__(b) == 0


@pytest.mark.parametrize("adt_code, expected", [(0, False), (1, False), (3, True), (4, True)])
def test_is_hzv(adt_code, expected):
    b = Bill(adt_code=adt_code)
    assert b.is_hzv is expected
    assert flags(b) == 0x20


def test_is_hzv_follows_the_module_global(monkeypatch):
    b = Bill(adt_code=2)
    assert b.is_hzv is False
    types = set()
    monkeypatch.setattr(formats, "HZV_types", types)
    types.add(2)
    assert b.is_hzv is True
    types.clear()
    assert b.is_hzv is False
    monkeypatch.setattr(formats, "HZV_types", Raising())
    with pytest.raises(ZeroDivisionError):
        b.is_hzv
    monkeypatch.delattr(formats, "HZV_types")
    with pytest.raises(NameError):
        b.is_hzv


@pytest.mark.parametrize("kind", ENTRY_KINDS)
@pytest.mark.parametrize(
    "nr, location, expected",
    [
        ("88192", 0, True),
        ("88194", 450000000, True),
        ("99980", 390000000, False),
        ("99980", 390000001, True),
        ("99980", 469999999, True),
        ("99980", 470000000, False),
        ("99980", 0, False),
        ("99981", 400000000, False),
        ("8819", 0, False),
        (None, 400000000, False),
    ],
)
def test_is_hzv_pseudo_gnr(kind, nr, location, expected):
    b = bill_with([kind("01100", 400000000)], [kind("01101"), kind(nr, location)])
    assert b.is_hzv_pseudo_gnr is expected
    assert flags(b) == 0x20 | 0x02 | int(expected)


def test_a_nr_that_is_not_a_str_does_not_count():
    b = bill_with([duck(88192), duck(88194), duck(99980, 400000000)])
    assert b.is_hzv_pseudo_gnr is False


def test_pseudo_gnr_attribute_reads_stop_at_the_first_failing_test():
    class Logged:
        def __init__(self, nr, location):
            self.reads, self.values = [], {"nr": nr, "location": location}

        def __getattr__(self, name):
            self.reads.append(name)
            return self.values[name]

    cases = [
        ("88192", 0, ["nr"]),
        ("1", 100, ["nr", "location"]),
        ("1", 500000000, ["nr", "location", "location"]),
        ("1", 400000000, ["nr", "location", "location", "nr"]),
    ]
    for nr, location, reads in cases:
        entry = Logged(nr, location)
        Bill(gnrs=[GNR(None, [entry])]).is_hzv_pseudo_gnr
        assert entry.reads == reads


def test_answers_are_cached_and_never_cleared():
    b = bill_with()
    assert b.is_hzv_pseudo_gnr is False and b.has_asv is False
    b.gnrs.append(GNR(None, [sub("88192", asv=5)]))
    assert b.is_hzv_pseudo_gnr is False and b.has_asv is False
    c = bill_with([sub("88192", asv=1)])
    assert c.is_hzv_pseudo_gnr is True and c.has_asv is True
    c.gnrs = None
    assert c.is_hzv_pseudo_gnr is True and c.has_asv is True and flags(c) == 0x2F


@pytest.mark.parametrize("kind", ENTRY_KINDS)
@pytest.mark.parametrize("asvs, expected", [([0, 0], False), ([0, 7], True), ([4294967295], True), ([], False)])
def test_has_asv(kind, asvs, expected):
    b = bill_with([kind("01100", asv=a) for a in asvs])
    assert b.has_asv is expected
    assert flags(b) == 0x20 | 0x08 | (0x04 if expected else 0)


def test_has_asv_takes_the_truth_of_any_value():
    assert bill_with([duck("1", asv=""), duck("1", asv="x")]).has_asv is True
    with pytest.raises(ZeroDivisionError):
        bill_with([duck("1", asv=Raising())]).has_asv


@pytest.mark.parametrize("flag, pseudo", [(0x01, True), (0x02, False), (0x03, True)])
def test_only_a_known_bit_makes_an_answer_known(flag, pseudo):
    b = with_flags(bill_with([sub("88192")]), flag)
    assert b.is_hzv_pseudo_gnr is pseudo


@pytest.mark.parametrize("prop", ["is_hzv_pseudo_gnr", "has_asv"])
@pytest.mark.parametrize(
    "gnrs, exc, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([GNR(None, None)], TypeError, "'NoneType' object is not iterable"),
        ([object()], AttributeError, None),
        ([GNR(None, [object()])], AttributeError, None),
        ([GNR(None, [duck(Raising(), asv=Raising())])], ZeroDivisionError, None),
    ],
)
def test_failed_determination_caches_nothing(prop, gnrs, exc, message):
    b = Bill()
    b.gnrs = gnrs
    with pytest.raises(exc) as info:
        getattr(b, prop)
    if message:
        assert str(info.value) == message
    assert flags(b) == 0x20
    b.gnrs = [GNR(None, [sub("88192", asv=1)])]
    assert getattr(b, prop) is True


def test_subs_may_be_any_iterable():
    class Entries:
        def __iter__(self):
            return iter([duck("1"), duck("88194", asv=1)])

    def gen():
        yield sub("1")
        yield sub("88192", asv=3)

    for make in (gen, Entries, lambda: (sub("1"), sub("88192", asv=1))):
        b = Bill(gnrs=[SimpleNamespace(subs=make())])
        assert b.is_hzv_pseudo_gnr is True
        b.gnrs[0].subs = make()
        assert b.has_asv is True


def test_lists_are_walked_with_their_length_read_at_each_step():
    b = Bill()

    class GrowingDay:
        @property
        def subs(self):
            b.gnrs.append(GNR(None, [sub("88192")]))
            return []

    b.gnrs.append(GrowingDay())
    assert b.is_hzv_pseudo_gnr is True

    entries = []

    class Appender:
        @property
        def nr(self):
            entries.append(sub("88194"))
            return "1"

        location = 0

    entries.append(Appender())
    assert Bill(gnrs=[GNR(None, entries)]).is_hzv_pseudo_gnr is True


def test_walking_survives_a_list_being_emptied():
    b = Bill()

    class Clearing:
        location = 0

        @property
        def nr(self):
            b.gnrs.clear()
            del day.subs[:]
            return "1"

    day = GNR(None, [Clearing(), sub("88192")])
    b.gnrs.append(day)
    b.gnrs.append(GNR(None, [sub("88192")]))
    assert b.is_hzv_pseudo_gnr is False


# --- is_skt ------------------------------------------------------------------------------


def test_is_skt_of_a_new_bill_comes_from_cost_object(monkeypatch):
    monkeypatch.setattr(formats, "skt_indicating_iknr", {42})
    b = Bill.__new__(Bill)
    b.payer = 42
    assert b.is_skt is False
    c = Bill.__new__(Bill)
    c.cost_object = 42
    assert c.is_skt is True and flags(c) == 0x30
    c.cost_object = 1
    assert c.is_skt is True


def test_a_constructed_bill_never_consults_the_host(monkeypatch):
    monkeypatch.setattr(formats, "skt_indicating_iknr", Raising())
    b = Bill(cost_object=100027822)
    assert b.is_skt is False
    fresh = Bill.__new__(Bill)
    with pytest.raises(ZeroDivisionError):
        fresh.is_skt
    assert flags(fresh) == 0


@pytest.mark.parametrize("value, expected", [(None, False), ([], False), ("x", True), (1, True), (True, True)])
def test_is_skt_assignment(value, expected):
    b = with_flags(Bill(), 0x0F)
    b.is_skt = value
    assert b.is_skt is expected and b._skt is False
    assert flags(b) == 0x0F | 0x20 | (0x10 if expected else 0)


def test_is_skt_and_skt_flag_are_independent():
    b = Bill()
    b._skt = True
    assert b.is_skt is False
    b.is_skt = True
    b._skt = False
    assert b.is_skt is True
    with pytest.raises(ZeroDivisionError):
        b.is_skt = Raising()
    assert b.is_skt is True
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del b.is_skt


@pytest.mark.parametrize("prop", ["is_tsvg", "is_hzv", "is_hzv_pseudo_gnr", "has_asv"])
def test_read_only_properties(prop):
    b = Bill()
    with pytest.raises(AttributeError):
        setattr(b, prop, 1)
    with pytest.raises(AttributeError):
        delattr(b, prop)


# --- is_tsvg_with_special_codes ------------------------------------------------------------


@pytest.mark.parametrize("kind", ENTRY_KINDS)
@pytest.mark.parametrize(
    "codes, tsvg_code, expected",
    [
        ({}, 0, False),
        ({}, 2, True),
        ({"01102": 0}, 0, False),
        ({"99999": 0}, 0, True),
        ({"99999": None, "x": 1}, 0, True),
    ],
)
def test_is_tsvg_with_special_codes(kind, codes, tsvg_code, expected):
    b = bill_with([kind("01100")], [kind("01101"), kind("99999")], tsvg_code=tsvg_code)
    assert b.is_tsvg_with_special_codes(codes) is expected
    assert b.is_tsvg_with_special_codes(current_region_special_codes=codes) is expected


def test_tsvg_code_answers_without_the_service_days():
    b = Bill(tsvg_code=1)
    b.gnrs = None
    assert b.is_tsvg_with_special_codes({}) is True
    b.tsvg_code = 0
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        b.is_tsvg_with_special_codes({})


class Codes(dict):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((None,), {}, "Argument 'current_region_special_codes' has incorrect type (expected dict, got NoneType)", False),
        ((Codes(),), {}, "Argument 'current_region_special_codes' has incorrect type (expected dict, got Codes)", True),
        (([],), {}, "Argument 'current_region_special_codes' has incorrect type (expected dict, got list)", False),
        ((), {}, "is_tsvg_with_special_codes() takes exactly 1 positional argument (0 given)", False),
        (({}, {}), {}, "is_tsvg_with_special_codes() takes exactly 1 positional argument (2 given)", False),
        (({},), {"codes": {}}, "is_tsvg_with_special_codes() got an unexpected keyword argument 'codes'", False),
    ],
)
def test_is_tsvg_with_special_codes_argument(args, kwargs, message, note):
    b = Bill(tsvg_code=5)
    b.gnrs = None
    with pytest.raises(TypeError) as info:
        b.is_tsvg_with_special_codes(*args, **kwargs)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) is note


def test_special_codes_use_a_key_test():
    with pytest.raises(TypeError):
        bill_with([duck(["unhashable"])]).is_tsvg_with_special_codes({"1": 1})
    with pytest.raises(ZeroDivisionError):
        bill_with([duck(Raising())]).is_tsvg_with_special_codes({"x": 1})
    with pytest.raises(AttributeError):
        Bill(gnrs=[GNR(None, [object()])]).is_tsvg_with_special_codes({})


def test_pickled_answer_needs_no_fee_entries():
    b = bill_with([sub("99980", 400000000)])
    assert b.is_hzv_pseudo_gnr is True
    back = pickle.loads(pickle.dumps(b))
    back.gnrs = None
    assert back.is_hzv_pseudo_gnr is True
    with pytest.raises(TypeError):
        back.has_asv
