import gc
import sys
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest
from ingest_helpers import ListSub, StrSub

from kvdt_ingest import Container


class SubContainer(Container):
    pass


# The class itself is built by its own fast call; a subclass goes through
# __new__ and __init__. Both must behave alike.
both_classes = pytest.mark.parametrize("cls", [Container, SubContainer], ids=["Container", "subclass"])


def arg_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


@both_classes
@pytest.mark.parametrize(
    "args, kwargs, start_line",
    [
        (("0101",), {}, 0),
        (("0101", 2.9), {}, 2),
        (("0101", -2.9), {}, -2),
        (("0101", True), {}, 1),
        (("0101", Decimal("7.9")), {}, 7),
        (("0101", Fraction(7, 2)), {}, 3),
        ((), {"starterhint": "0101", "start_line": 5}, 5),
        (("0101",), {"start_line": 2**31 - 1}, 2**31 - 1),
        (("0101", -(2**31)), {}, -(2**31)),
    ],
)
def test_construction(cls, args, kwargs, start_line):
    c = cls(*args, **kwargs)
    assert type(c) is cls
    assert c.start_line == start_line and type(c.start_line) is int
    assert c.start_hint == "0101"
    assert c.data == [] and type(c.data) is list
    assert gc.is_tracked(c)


@both_classes
@pytest.mark.parametrize(
    "args, kwargs, error, message, noted",
    [
        ((None,), {}, TypeError, arg_type("starterhint", "str", "NoneType"), False),
        ((5,), {}, TypeError, arg_type("starterhint", "str", "int"), False),
        ((StrSub("0101"),), {}, TypeError, arg_type("starterhint", "str", "StrSub"), True),
        (("0101", "5"), {}, TypeError, arg_type("start_line", "int", "str"), False),
        # start_line is checked before starterhint
        ((None, "5"), {}, TypeError, arg_type("start_line", "int", "str"), False),
        (("0101", float("nan")), {}, ValueError, "cannot convert float NaN to integer", False),
        (("0101", float("inf")), {}, OverflowError, "cannot convert float infinity to integer", False),
        ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)", False),
        ((), {"start_line": 1}, TypeError, "__init__() takes at least 1 positional argument (0 given)", False),
        (("a", 1, 2), {}, TypeError, "__init__() takes at most 2 positional arguments (3 given)", False),
        (("a",), {"line": 1}, TypeError, "__init__() got an unexpected keyword argument 'line'", False),
        (("a",), {"starterhint": "b"}, TypeError, "__init__() got multiple values for keyword argument 'starterhint'", False),
        (("0101", 2**31), {}, OverflowError, None, False),
        (("0101", -(2**31) - 1), {}, OverflowError, None, False),
    ],
)
def test_construction_errors(cls, args, kwargs, error, message, noted):
    with pytest.raises(error) as info:
        cls(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) == noted


def test_keyword_names_must_be_strings():
    with pytest.raises(TypeError, match=r"keywords must be strings"):
        Container("0101", **{1: 2})


def test_init_again_replaces_the_fields_in_order():
    c = Container("0101", 3)
    old = c.data
    # A failing type test changes nothing.
    with pytest.raises(TypeError):
        c.__init__(None)
    assert (c.start_hint, c.start_line) == ("0101", 3) and c.data is old
    # An out-of-range line fails last, after start_hint and data are replaced.
    with pytest.raises(OverflowError):
        c.__init__("0102", 2**31)
    assert c.start_hint == "0102" and c.data == [] and c.data is not old and c.start_line == 3
    c.__init__("0103", 9)
    assert (c.start_hint, c.start_line) == ("0103", 9)


def test_new_without_init():
    c = Container.__new__(Container)
    assert (c.start_line, c.start_hint, c.data) == (0, None, None)
    assert type(Container.__new__(SubContainer)) is SubContainer


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("start_line", 5, 5),
        ("start_line", True, 1),
        ("start_line", 2.7, 2),
        ("start_line", -(2**31), -(2**31)),
        ("start_hint", "adt0", "adt0"),
        ("start_hint", None, None),
        ("data", None, None),
    ],
)
def test_property_assignment(name, value, expected):
    c = Container("0101")
    setattr(c, name, value)
    assert getattr(c, name) == expected


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("start_line", "1", TypeError, "an integer is required"),
        ("start_line", None, TypeError, "an integer is required"),
        ("start_line", 2**31, OverflowError, None),
        ("start_hint", 5, TypeError, "Expected str, got int"),
        ("start_hint", StrSub("x"), TypeError, "Expected str, got StrSub"),
        ("data", (), TypeError, "Expected list, got tuple"),
        ("data", ListSub(), TypeError, "Expected list, got ListSub"),
    ],
)
def test_property_type_errors(name, value, error, message):
    c = Container("0101", 4)
    before = getattr(c, name)
    with pytest.raises(error) as info:
        setattr(c, name, value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(c, name) == before


def test_deletion_rules():
    c = Container("0101", 4)
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        del c.start_line
    del c.start_hint
    del c.data
    assert (c.start_line, c.start_hint, c.data) == (4, None, None)


def test_data_is_the_stored_list():
    c = Container("0101")
    c.data.append(("3000", "1"))
    fields = [("3101", "Name")]
    c.data = fields
    assert c.data is fields
    fields.append(("3102", "Vorname"))
    assert len(c.data) == 2


@pytest.mark.parametrize(
    "hint, data, expected",
    [
        ("0101", [], "DataContainer(0101):"),
        ("0101", [("3103", "19800101"), ("3110", "M")], "DataContainer(0101):\n3103 : 19800101\n3110 : M"),
        (None, [("3000", "")], "DataContainer(None):\n3000 : "),
        ("x", [(1, 2.5), ["a", None]], "DataContainer(x):\n1 : 2.5\na : None"),
    ],
)
def test_repr(hint, data, expected):
    c = Container("")
    c.start_hint = hint
    c.data = data
    assert repr(c) == expected


def test_repr_formats_with_an_empty_spec():
    specs = []

    class Shown:
        def __format__(self, spec):
            specs.append(spec)
            return "shown"

    c = Container("0101")
    c.data = [(Shown(), Shown())]
    assert repr(c) == "DataContainer(0101):\nshown : shown"
    assert specs == ["", ""]


@pytest.mark.parametrize(
    "data, error, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([("a",)], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        ([("a", "b", "c")], ValueError, "too many values to unpack (expected 2)"),
        ([("a", "b"), "abc"], ValueError, "too many values to unpack (expected 2)"),
        ([5], TypeError, "'int' object is not iterable"),
    ],
)
def test_repr_of_faulty_data(data, error, message):
    c = Container("0101")
    c.data = data
    with pytest.raises(error) as info:
        repr(c)
    assert str(info.value) == message


def test_cycle_through_data_is_collected():
    class Marker:
        pass

    c = Container("0101")
    m = Marker()
    m.container = c
    c.data.append(m)
    alive = weakref.ref(m)
    del c, m
    gc.collect()
    assert alive() is None


def test_no_reference_leak():
    hint = "".join(["re", "cord"])
    before = sys.getrefcount(hint)
    for _ in range(100):
        c = Container(hint, 1)
        c.__init__(hint, 2.5)
        try:
            c.__init__(hint, 2**40)
        except OverflowError:
            pass
        del c
    assert sys.getrefcount(hint) == before


def test_long_chain_of_nested_containers_is_freed():
    top = Container("x")
    for _ in range(300_000):
        outer = Container("x")
        outer.data.append(top)
        top = outer
    del outer
    del top  # must not exhaust the C stack
