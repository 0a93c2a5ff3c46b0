import pytest
from handler_helpers import Recorder, manager, record

import kvdt_ingest
from kvdt_ingest import Container, DataManager, handle_adt0, handle_besa, handle_rvsa
from dizivovududo.formats import Quarter

ADT0 = [("9204", "12023"), ("0103", "PVS 1")]


def read_header(*cache, adt0=ADT0):
    m = manager()
    handle_besa(m, record("besa", *cache))
    handle_adt0(m, record("adt0", *adt0))
    return m


@pytest.mark.parametrize(
    "cache, doctors, locations",
    [
        (
            [("0212", "1"), ("0211", "N1"), ("0212", "2"), ("0219", "T"), ("0211", "N2"), ("0201", "7"),
             ("0203", "X")],
            {1: {"name": "N1"}, 2: {"name": "T N2"}},
            {7: "X"},
        ),
        # a title waits for the next name, whichever doctor is current then
        ([("0212", "1"), ("0211", "N"), ("0219", "T"), ("0212", "2"), ("0211", "M")],
         {1: {"name": "N"}, 2: {"name": "T M"}}, {}),
        # an empty title counts as none and stays pending; a title is used once
        ([("0219", ""), ("0212", "1"), ("0211", "N"), ("0219", "T"), ("0211", "M"), ("0211", "O")],
         {1: {"name": "O"}}, {}),
        # names and site names before any number are kept under None
        ([("0211", "N"), ("0203", "X"), ("0222", "ignored"), (None, "1")], {None: {"name": "N"}}, {None: "X"}),
        # numbers read as int() reads a text; a later name replaces an earlier one
        ([("0212", " 0042 "), ("0211", "A"), ("0211", "B"), ("0201", "+7"), ("0203", "S"), ("0203", "R")],
         {42: {"name": "B"}}, {7: "R"}),
    ],
)
def test_header_cache_walk(cache, doctors, locations):
    m = read_header(*cache)
    assert m.datacontainer["doctors"] == doctors
    assert m.datacontainer["locations"] == locations
    assert all(type(k) is int for k in [*doctors, *locations] if k is not None)


@pytest.mark.parametrize(
    "period, year, quarter",
    [("12023", 2023, 1), ("42024", 2024, 4), ("02023", 2023, 0), ("92023", 2023, 9), ("1 2023 ", 2023, 1),
     ("١٢٠٢٣", 2023, 1), ("1-5", -5, 1)],
)
def test_quarter_from_9204(period, year, quarter):
    m = read_header(adt0=[("9204", period), ("0103", "PVS")])
    assert type(m.quarter) is Quarter and m.quarter == (year, quarter)
    assert m.datacontainer["read_quarters"] == {m.quarter}
    assert next(iter(m.datacontainer["read_quarters"])) is m.quarter


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([("0103", "PVS")], KeyError, "'9204'"),
        ([("9204", "")], IndexError, "string index out of range"),
        ([("9204", None)], TypeError, "'NoneType' object is not subscriptable"),
        ([("9204", "x2023")], ValueError, "invalid literal for int() with base 10: 'x'"),
        ([("9204", "1")], ValueError, "invalid literal for int() with base 10: ''"),
        ([("9204", "19999999999")], OverflowError, None),
        ([("9204", "12023", "x")], ValueError, "too many values to unpack (expected 2)"),
        ([("9204",)], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        ([("9204", 12023)], TypeError, "Expected str, got int"),
        ([(9204, "12023")], TypeError, "Expected str, got int"),
        ([5], TypeError, "'int' object is not iterable"),
    ],
)
def test_adt0_record_failures(pairs, error, message):
    m = manager()
    with pytest.raises(error) as info:
        handle_adt0(m, record("adt0", *pairs))
    if message is not None:
        assert str(info.value) == message
    assert m.quarter is None and "read_quarters" not in m.datacontainer


@pytest.mark.parametrize(
    "cache, error, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([("0212", "x")], ValueError, "invalid literal for int() with base 10: 'x'"),
        ([("0201", None)], TypeError, "int() argument must be a string, a bytes-like object or a real number, "
                                      "not 'NoneType'"),
        ([("0219", "Dr."), ("0211", None)], TypeError, 'can only concatenate str (not "NoneType") to str'),
        ([("0212", "1", "2")], ValueError, "too many values to unpack (expected 2)"),
        ([("0212", b"1")], TypeError, "Expected str, got bytes"),
    ],
)
def test_walk_failure_after_quarter(cache, error, message):
    m = manager()
    m.datacontainer["doctors"][5] = {"name": "kept"}
    m.headercache = cache
    with pytest.raises(error) as info:
        handle_adt0(m, record("adt0", *ADT0))
    assert str(info.value) == message
    # the quarter is in place; nothing of the walk reached the result
    assert m.quarter == (2023, 1) and m.datacontainer["read_quarters"] == {m.quarter}
    assert m.datacontainer["doctors"] == {5: {"name": "kept"}} and m.datacontainer["locations"] == {}
    assert m.datacontainer["meta"]["software"] == set()


def test_adt0_without_software_fails_after_the_quarter():
    m = manager()
    handle_besa(m, record("besa", ("0212", "1"), ("0211", "N")))
    with pytest.raises(KeyError) as info:
        handle_adt0(m, record("adt0", ("9204", "32023")))
    assert info.value.args == ("0103",)
    assert m.quarter == (2023, 3)
    assert m.datacontainer["doctors"] == {} and m.datacontainer["locations"] == {}


NO_SOFTWARE = [("9204", "22023")]


@pytest.mark.parametrize(
    "spoil, pairs, error, message",
    [
        (lambda m: setattr(m, "datacontainer", None), NO_SOFTWARE, TypeError,
         "'NoneType' object is not subscriptable"),
        (lambda m: m.datacontainer.pop("meta"), NO_SOFTWARE, KeyError, "'meta'"),
        (lambda m: m.datacontainer["meta"].pop("software"), NO_SOFTWARE, KeyError, "'software'"),
        # "meta" and "software" are found before the record's missing "0103" is looked for
        (lambda m: m.datacontainer["meta"].update(software=None), NO_SOFTWARE, AttributeError,
         "'NoneType' object has no attribute 'add'"),
        (lambda m: m.datacontainer.pop("locations"), [*NO_SOFTWARE, ("0103", "A")], KeyError, "'locations'"),
    ],
)
def test_adt0_result_failures(spoil, pairs, error, message):
    m = manager()
    spoil(m)
    with pytest.raises(error) as info:
        handle_adt0(m, record("adt0", *pairs))
    assert str(info.value) == message
    assert m.quarter == (2023, 2)


def test_two_adt0_records():
    m = manager()
    handle_besa(m, record("besa", ("0212", "1"), ("0211", "N"), ("0201", "7"), ("0203", "X")))
    handle_adt0(m, record("adt0", ("9204", "12023"), ("0103", "A")))
    m.datacontainer["doctors"][1] = {"name": "changed"}
    m.datacontainer["locations"][8] = "other"
    handle_adt0(m, record("adt0", ("9204", "22023"), ("0103", "B"), ("9204", "32023")))
    assert m.quarter == (2023, 3) and m.datacontainer["read_quarters"] == {(2023, 3)}
    assert m.datacontainer["meta"]["software"] == {"A", "B"}
    assert m.datacontainer["doctors"] == {1: {"name": "N"}}
    assert m.datacontainer["locations"] == {7: "X", 8: "other"}


def test_besa_and_rvsa_share_one_list():
    m = manager()
    early = record("rvsa", ("0201", "1"))
    handle_rvsa(m, early)  # extends the initial list, which the next besa replaces
    besa = record("besa", ("0201", "2"))
    handle_besa(m, besa)
    assert m.headercache is besa.data
    rvsa = record("rvsa", ("0203", "S"), ("0212", "3"))
    handle_rvsa(m, rvsa)
    assert besa.data == [("0201", "2"), ("0203", "S"), ("0212", "3")] and m.headercache is besa.data
    assert rvsa.data == [("0203", "S"), ("0212", "3")]
    besa.data.append(("0211", "late"))
    handle_adt0(m, record("adt0", *ADT0))
    assert m.datacontainer["locations"] == {2: "S"} and m.datacontainer["doctors"] == {3: {"name": "late"}}
    later = record("besa", ("0201", "9"))
    handle_besa(m, later)
    assert m.headercache is later.data and len(besa.data) == 4


def test_rvsa_may_extend_a_list_by_itself():
    m = manager()
    besa = record("besa", ("0201", "2"))
    handle_besa(m, besa)
    handle_rvsa(m, besa)
    assert besa.data == [("0201", "2")] * 2


def test_besa_without_data_empties_the_cache():
    m = manager()
    handle_besa(m, Container.__new__(Container))
    assert m.headercache is None
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'extend'$"):
        handle_rvsa(m, record("rvsa"))
    with pytest.raises(TypeError, match=r"^'NoneType' object is not iterable$"):
        handle_adt0(m, record("adt0", *ADT0))
    m.headercache = []
    with pytest.raises(TypeError, match=r"^'NoneType' object is not iterable$"):
        handle_rvsa(m, Container.__new__(Container))
    with pytest.raises(TypeError, match=r"^'NoneType' object is not iterable$"):
        handle_adt0(m, Container.__new__(Container))


def test_adt0_before_besa_adds_nothing():
    m = manager()
    handle_adt0(m, record("adt0", *ADT0))
    assert m.datacontainer["doctors"] == {} and m.datacontainer["locations"] == {}
    assert m.datacontainer["meta"]["software"] == {"PVS 1"}


def test_adt0_builds_the_bound_quarter(monkeypatch):
    made = Recorder(result="the quarter")
    monkeypatch.setattr(kvdt_ingest, "Quarter", made)
    m = read_header()
    assert made.calls == [((2023, 1), {})]
    assert m.quarter == "the quarter" and m.datacontainer["read_quarters"] == {"the quarter"}


HANDLERS = [handle_besa, handle_rvsa, handle_adt0]


@pytest.mark.parametrize("handler", HANDLERS, ids=lambda h: h.__name__)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly 2 positional arguments (0 given)"),
        ((1, 2, 3), {}, "{}() takes exactly 2 positional arguments (3 given)"),
        (("m", "c"), {"manager": 1}, "{}() got multiple values for keyword argument 'manager'"),
        (("m", "c"), {"other": 1}, "{}() got an unexpected keyword argument 'other'"),
        ((), {"container": "c"}, "{}() takes exactly 2 positional arguments (0 given)"),
        ((None, None), {}, "Argument 'manager' has incorrect type (expected kvdt_ingest.DataManager, got NoneType)"),
        (("m", "c"), {}, "Argument 'manager' has incorrect type (expected kvdt_ingest.DataManager, got str)"),
    ],
)
def test_calling_form(handler, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        handler(*args, **kwargs)
    assert str(info.value) == message.format(handler.__name__)


@pytest.mark.parametrize("handler", HANDLERS, ids=lambda h: h.__name__)
def test_container_is_checked_before_anything_changes(handler):
    m = manager()
    cache = m.headercache
    with pytest.raises(TypeError) as info:
        handler(m, [("9204", "12023")])
    assert str(info.value) == "Argument 'container' has incorrect type (expected kvdt_ingest.Container, got list)"
    assert m.headercache is cache and m.quarter is None


def test_keywords_and_subclasses_are_accepted():
    SubManager = type("SubManager", (DataManager,), {})
    SubContainer = type("SubContainer", (Container,), {})
    m = SubManager([], 1, 0)
    besa = SubContainer("besa")
    besa.data.append(("0201", "4"))
    assert handle_besa(container=besa, manager=m) is None
    assert handle_rvsa(m, container=record("rvsa", ("0203", "X"))) is None
    assert handle_adt0(manager=m, container=record("adt0", *ADT0)) is None
    assert m.datacontainer["locations"] == {4: "X"}


def test_pair_that_empties_the_header_cache():
    m = manager()

    class Pair:
        def __iter__(self):
            m.headercache.clear()
            return iter(("0201", "1"))

    handle_besa(m, record("besa", Pair(), ("0203", "never seen")))
    handle_adt0(m, record("adt0", *ADT0))
    assert m.datacontainer["locations"] == {}
