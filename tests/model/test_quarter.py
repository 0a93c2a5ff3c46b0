import pickle
import threading
from typing import NamedTuple

import pytest
from hypothesis import given
from hypothesis import strategies as st

import dizivovududo.formats as formats
from dizivovududo.formats import Quarter

INT32_MAX = 2**31 - 1


def linear(year, quarter):
    return 4 * year + quarter - 1


def from_linear(count):
    return Quarter(count // 4, count % 4 + 1)


@pytest.mark.parametrize(
    "start, op, n, expected",
    [
        ((2020, 1), "-", 1, (2019, 4)),
        ((2020, 1), "-", 4, (2019, 1)),
        ((2020, 1), "-", 5, (2018, 4)),
        ((2020, 4), "-", 9, (2018, 3)),
        ((2020, 3), "-", 2, (2020, 1)),
        ((2020, 4), "+", 1, (2021, 1)),
        ((2020, 4), "+", 4, (2021, 4)),
        ((2020, 4), "+", 5, (2022, 1)),
        ((2020, 3), "+", 10, (2023, 1)),
        ((2020, 2), "+", -3, (2019, 3)),
        ((2020, 2), "-", -3, (2021, 1)),
        ((2020, 1), "+", -1, (2019, 4)),
        ((2020, 2), "+", True, (2020, 3)),
        # Quarter numbers outside 1..4 are corrected only when a step crosses
        # the bound of its own direction.
        ((2020, 7), "+", 1, (2021, 4)),
        ((2020, 9), "-", 1, (2020, 8)),
        ((2020, 0), "-", 1, (2019, 3)),
        ((2020, 0), "+", 1, (2020, 1)),
        # Fields convert like distances: a float year is truncated.
        ((2020.0, 1), "+", 1, (2020, 2)),
        ((2020.9, True), "+", 1, (2020, 2)),
    ],
)
def test_operator_steps(start, op, n, expected):
    q = Quarter(*start)
    result = q + n if op == "+" else q - n
    assert type(result) is Quarter
    assert tuple(result) == expected
    assert [type(v) for v in result] == [int, int]
    assert result == (q.__add__(n) if op == "+" else q.__sub__(n))


@pytest.mark.parametrize(
    "start, method, args, expected",
    [
        ((2020, 2), "_earlier_quarter", (), (2020, 1)),
        ((2020, 2), "_next_quarter", (), (2020, 3)),
        ((2020, 2), "_next_quarter", (2.9,), (2020, 4)),
        ((2020, 2), "_next_quarter", (-2.9,), (2020, 0)),
        ((2020, 2), "_earlier_quarter", (-3,), (2020, 5)),
        ((2020, 1), "_next_quarter", (-2,), (2020, -1)),
        ((2020, 1), "_earlier_quarter", (True,), (2019, 4)),
        ((2020, 1), "_earlier_quarter", (0,), (2020, 1)),
    ],
)
def test_step_methods(start, method, args, expected):
    result = getattr(Quarter(*start), method)(*args)
    assert type(result) is Quarter and tuple(result) == expected


@given(
    year=st.integers(-100_000, 100_000),
    quarter=st.integers(1, 4),
    distance=st.integers(0, 10**6),
)
def test_steps_count_on_the_linear_scale(year, quarter, distance):
    q = Quarter(year, quarter)
    assert q + distance == q._next_quarter(distance) == from_linear(linear(year, quarter) + distance)
    assert q - distance == q._earlier_quarter(distance) == from_linear(linear(year, quarter) - distance)


def test_distance_by_keyword_and_signature_errors():
    q = Quarter(2020, 2)
    assert q._next_quarter(distance=2) == (2020, 4)
    assert Quarter.__sub__(self=q, other=1) == (2020, 1)
    cases = [
        (lambda: q._next_quarter(1, 2), "_next_quarter() takes at most 2 positional arguments (3 given)"),
        (lambda: Quarter._earlier_quarter(), "_earlier_quarter() takes at least 1 positional argument (0 given)"),
        (lambda: Quarter.__add__(q), "__add__() takes exactly 2 positional arguments (1 given)"),
        (lambda: q.__sub__(1, 2), "__sub__() takes exactly 2 positional arguments (3 given)"),
        (lambda: q._next_quarter(step=1), "_next_quarter() got an unexpected keyword argument 'step'"),
        (lambda: q.__add__(1, other=1), "__add__() got multiple values for keyword argument 'other'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("zero", [0, False])
@pytest.mark.parametrize("op", ["+", "-"])
def test_zero_gives_the_operand_itself(op, zero):
    q = Quarter(2020, 2)
    assert (q + zero if op == "+" else q - zero) is q


@pytest.mark.parametrize(
    "other, name",
    [(1.0, "float"), (Quarter(2019, 1), "Quarter"), ((1, 2), "tuple"), ("1", "str"), (None, "NoneType")],
)
@pytest.mark.parametrize("op", ["+", "-"])
def test_unsupported_operands(op, other, name):
    q = Quarter(2020, 2)
    with pytest.raises(TypeError) as info:
        q + other if op == "+" else q - other
    assert str(info.value) == f"unsupported operand type(s) for {op}: 'Quarter' and '{name}'"


def test_unsupported_operand_names_come_from_dunder_class():
    class Shown:
        __name__ = "Shown"

    class Masked:
        @property
        def __class__(self):
            return Shown

    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for -: 'Quarter' and 'Shown'$"):
        Quarter(2020, 2) - Masked()


def test_no_reflected_forms():
    with pytest.raises(TypeError, match="unsupported operand"):
        1 + Quarter(2020, 2)
    with pytest.raises(TypeError, match="unsupported operand"):
        1 - Quarter(2020, 2)
    # Other tuple operations stay those of a tuple.
    assert Quarter(2020, 2) * 2 == (2020, 2, 2020, 2)
    assert type(Quarter(2020, 2)[:1]) is tuple


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Quarter(2020, 1)._next_quarter("x"), TypeError, "an integer is required"),
        (lambda: Quarter(2020, 1)._next_quarter(None), TypeError, "an integer is required"),
        (lambda: Quarter(2020, 1)._next_quarter(2**31), OverflowError, None),
        (lambda: Quarter(2020, 1)._earlier_quarter(-(2**31) - 1), OverflowError, None),
        (lambda: Quarter(2020, 1) + 2**31, OverflowError, None),
        (lambda: Quarter(2020, 1) - 2**31, OverflowError, None),
        (lambda: Quarter(2020, 1) + -(2**31), OverflowError, None),
        (lambda: Quarter("2020", 1) + 1, TypeError, "an integer is required"),
        (lambda: Quarter(2020, None) - 1, TypeError, "an integer is required"),
        (lambda: Quarter(2**31, 1) + 1, OverflowError, None),
    ],
)
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_distance_is_converted_before_self_is_unpacked():
    with pytest.raises(TypeError, match="^an integer is required$"):
        Quarter._next_quarter((1, 2, 3), "x")


def test_huge_distances_do_not_fail():
    # The 32-bit arithmetic is left unchecked; it must still give a Quarter.
    for q in (Quarter(2020, 1), Quarter(-(2**31), -(2**31)), Quarter(INT32_MAX, INT32_MAX)):
        for distance in (INT32_MAX, -(2**31)):
            for result in (q._next_quarter(distance), q._earlier_quarter(distance)):
                assert type(result) is Quarter
                assert all(-(2**31) <= v <= INT32_MAX for v in result)


class Broken:
    def __iter__(self):
        yield 2020
        raise RuntimeError("broken iterator")


def numbers(*values):
    yield from values


@pytest.mark.parametrize(
    "obj, expected",
    [
        ((2020, 2), (2020, 3)),
        ([2020, 2], (2020, 3)),
        (numbers(2020, 2), (2020, 3)),
        ((), "need more than 0 values to unpack"),
        ((2020,), "need more than 1 value to unpack"),
        ([2020], "need more than 1 value to unpack"),
        (numbers(2020), "need more than 1 value to unpack"),
        ((2020, 2, 1), "too many values to unpack (expected 2)"),
        (numbers(2020, 2, 1), "too many values to unpack (expected 2)"),
    ],
)
def test_steps_unpack_self_by_iteration(obj, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            Quarter._next_quarter(obj)
        assert str(info.value) == expected
    else:
        assert Quarter._next_quarter(obj) == expected


def test_unpacking_errors_propagate():
    with pytest.raises(RuntimeError, match="broken iterator"):
        Quarter._earlier_quarter(Broken())
    with pytest.raises(TypeError, match="not iterable"):
        Quarter._earlier_quarter(5)


def test_tuple_with_its_own_iteration_is_iterated():
    class Reversed(tuple):
        def __iter__(self):
            return iter(tuple.__getitem__(self, slice(None, None, -1)))

    assert Quarter._next_quarter(Reversed((3, 2020))) == (2020, 4)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Quarter._next_quarter(Reversed((1, 2, 3)))


def test_results_are_module_quarters_and_subclasses_steer_the_operators():
    class Later(Quarter):
        __slots__ = ()

        def _next_quarter(self, distance=1):
            return ("overridden", distance)

    assert Later(2020, 1) + 3 == ("overridden", 3)
    # The inherited step builds a plain Quarter, never the subclass.
    result = Later(2020, 1) - 1
    assert type(result) is Quarter and result == (2019, 4)


def test_int_subclass_operands_compare_themselves():
    calls = []

    class Tracing(int):
        def __lt__(self, other):
            calls.append(("<", other))
            return int(self) < other

        def __gt__(self, other):
            calls.append((">", other))
            return int(self) > other

        def __neg__(self):
            calls.append(("neg",))
            return Tracing(-int(self))

    q = Quarter(2020, 2)
    assert q + Tracing(1) == (2020, 3)
    assert calls == [("<", 0), (">", 0)]
    calls.clear()
    assert q + Tracing(-1) == (2020, 1)
    assert calls == [("<", 0), ("neg",)]
    calls.clear()
    assert q - Tracing(-1) == (2020, 3)
    assert calls == [(">", 0), ("<", 0), ("neg",)]
    calls.clear()
    assert q - Tracing(0) is q
    assert calls == [(">", 0), ("<", 0)]


def test_hostile_comparison_results_propagate():
    class Hostile:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    class Odd(int):
        def __lt__(self, other):
            return Hostile()

        def __gt__(self, other):
            return Hostile()

    with pytest.raises(ZeroDivisionError, match="no truth"):
        Quarter(2020, 2) + Odd(1)
    with pytest.raises(ZeroDivisionError, match="no truth"):
        Quarter(2020, 2) - Odd(1)


def test_steps_look_up_the_module_global_at_each_call(monkeypatch):
    made = []

    def fake(year, quarter):
        made.append((year, quarter))
        return "fake"

    monkeypatch.setattr(formats, "Quarter", fake)
    assert Quarter(2020, 4) + 1 == "fake"
    assert Quarter(2020, 1)._earlier_quarter() == "fake"
    assert made == [(2021, 1), (2019, 4)]
    monkeypatch.undo()
    assert type(Quarter(2020, 4) + 1) is Quarter
    monkeypatch.delattr(formats, "Quarter")
    with pytest.raises(NameError, match="'Quarter'"):
        Quarter(2020, 4) + 1


def test_steps_respect_a_changed_constructor():
    calls = []

    def init(self, *args):
        calls.append(args)

    Quarter.__init__ = init
    try:
        assert Quarter(2020, 1) + 1 == (2020, 2)
    finally:
        del Quarter.__init__
    assert calls == [(2020, 1), (2020, 2)]

    q = Quarter(2020, 1)
    original_new = Quarter.__dict__["__new__"]
    Quarter.__new__ = lambda cls, year, quarter: original_new(cls, year * 10, quarter)
    try:
        assert q._next_quarter() == (20200, 2)
    finally:
        Quarter.__new__ = original_new
    assert Quarter(2020, 1) + 1 == (2020, 2)


def test_named_tuple_behaviour():
    q = Quarter(2020, 1)
    assert q == (2020, 1) and hash(q) == hash((2020, 1))
    assert len({q, (2020, 1)}) == 1
    assert sorted([Quarter(2020, 1), Quarter(2019, 4)]) == [(2019, 4), (2020, 1)]
    assert Quarter(year=2020, quarter=1) == q
    assert q.year == q[0] == 2020 and q.quarter == q[1] == 1
    assert Quarter._fields == ("year", "quarter") and Quarter._field_defaults == {}
    assert q._replace(quarter=3) == (2020, 3)
    assert Quarter._make([2020, 1]) == q and q._asdict() == {"year": 2020, "quarter": 1}
    assert repr(q) == "Quarter(year=2020, quarter=1)"
    # Nothing is validated at construction.
    assert tuple(Quarter("x", 9)) == ("x", 9)
    with pytest.raises(AttributeError):
        q.year = 2021


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    q = Quarter(2020, 3)
    restored = pickle.loads(pickle.dumps(q, protocol))
    assert type(restored) is Quarter and restored == q
    assert b"dizivovududo.formats" in pickle.dumps(q, protocol)


def test_class_is_a_named_tuple():
    assert Quarter.__orig_bases__ == (NamedTuple,)
    assert Quarter.__module__ == "dizivovududo.formats"
    assert Quarter.__qualname__ == "Quarter"
    # The typing machinery keeps each annotation text as a forward reference.
    assert {k: v.__forward_arg__ for k, v in Quarter.__annotations__.items()} == {"year": "int", "quarter": "int"}
    assert [n for n in vars(Quarter) if n in ("__sub__", "__add__", "_earlier_quarter", "_next_quarter")] == [
        "__sub__",
        "__add__",
        "_earlier_quarter",
        "_next_quarter",
    ]


def test_steps_from_many_threads():
    # The arithmetic runs with the interpreter lock released.
    errors = []
    start = threading.Barrier(8)

    def work(offset):
        try:
            start.wait()
            for distance in range(2000):
                q = Quarter(2000 + offset, 1 + distance % 4)
                expected = from_linear(linear(*q) + distance)
                assert q + distance == expected
                assert expected - distance == q
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
