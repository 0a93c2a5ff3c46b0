import copy
import datetime
import gc
import os
import pickle
import subprocess
import sys
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

import dizivovududo.formats as formats
from dizivovududo.formats import Sub

NUMBERS = ["doctor", "location", "multiplicator", "asv"]


def make(**changes):
    args = dict(nr="88192", doctor=999999900, location=179999900, multiplicator=1, time=None, asv=0)
    args.update(changes)
    return Sub(**args)


def arg_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class Index:
    def __index__(self):
        return 7


class Crash:
    """Every protocol the model might touch raises."""

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __hash__ = None

    def __index__(self):
        raise ZeroDivisionError("index")


class MyStr(str):
    pass


class MyInt(int):
    pass


def test_fresh_entry():
    a, b = make(), make()
    assert (a.nr, a.doctor, a.location, a.multiplicator, a.asv) == ("88192", 999999900, 179999900, 1, 0)
    assert a.time is None and a.OP_date is None
    assert a.optional_texts == {} and type(a.optional_texts) is dict
    assert a.optional_texts is not b.optional_texts


def test_allocation_without_init():
    s = Sub.__new__(Sub)
    assert [getattr(s, n) for n in NUMBERS] == [0, 0, 0, 0]
    assert (s.nr, s.time, s.OP_date, s.optional_texts) == (None, None, None, None)


@pytest.mark.parametrize("param", NUMBERS)
@pytest.mark.parametrize(
    "value, stored",
    [(12.9, 12), (-0.5, 0), (True, 1), (MyInt(5), 5), (Index(), 7), (4294967295, 4294967295)],
)
def test_number_arguments_are_coerced(param, value, stored):
    assert getattr(make(**{param: value}), param) == stored


@pytest.mark.parametrize("param", NUMBERS)
@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("12", TypeError, arg_type("{p}", "int", "str")),
        (None, TypeError, arg_type("{p}", "int", "NoneType")),
        ([1], TypeError, arg_type("{p}", "int", "list")),
        (float("nan"), ValueError, None),
        (float("inf"), OverflowError, None),
        (1j, TypeError, None),
        (Crash(), ZeroDivisionError, "index"),
        (-1, OverflowError, "can't convert negative value to unsigned int"),
        (4294967296, OverflowError, None),
    ],
)
def test_bad_number_arguments(param, value, exc, message):
    with pytest.raises(exc) as info:
        make(**{param: value})
    if message is not None:
        assert str(info.value) == message.format(p=param)
    assert not getattr(info.value, "__notes__", None)


def test_numbers_are_coerced_before_nr_is_checked():
    with pytest.raises(TypeError, match=r"Argument 'doctor'"):
        make(nr=None, doctor="x")


@pytest.mark.parametrize("nr, got, note", [(None, "NoneType", False), (88192, "int", False), (MyStr("1"), "MyStr", True)])
def test_nr_must_be_exactly_str(nr, got, note):
    with pytest.raises(TypeError) as info:
        make(nr=nr)
    assert str(info.value) == arg_type("nr", "str", got)
    assert bool(getattr(info.value, "__notes__", None)) is note


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), dict(doctor=1, location=2, multiplicator=3, time=None, asv=0), "at least 6 positional arguments (0 given)"),
        (("1", 1, 2), dict(time=None, asv=0), "at least 6 positional arguments (3 given)"),
        (("1", 1, 2, 3, None), {}, "at least 6 positional arguments (5 given)"),
        (("1", 1, 2, 3, None, 0, None, None, None), {}, "at most 8 positional arguments (9 given)"),
    ],
)
def test_positional_count(args, kwargs, message):
    with pytest.raises(TypeError, match=r"^__init__\(\) takes " + message.replace("(", r"\(").replace(")", r"\)")):
        Sub(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(extra=1), "__init__() got an unexpected keyword argument 'extra'"),
        (dict(doctor=2), "__init__() got multiple values for keyword argument 'doctor'"),
    ],
)
def test_keyword_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        Sub("1", 1, 2, 3, None, 0, **kwargs)
    assert str(info.value) == message


def test_all_positional_and_optional_arguments():
    when, op = datetime.time(9, 30), datetime.date(2024, 1, 2)
    texts = {"omim": "x"}
    s = Sub("1", 2, 3, 4, when, 5, op, texts)
    assert (s.nr, s.doctor, s.location, s.multiplicator, s.time, s.asv) == ("1", 2, 3, 4, when, 5)
    assert s.OP_date is op and s.optional_texts is texts


@pytest.mark.parametrize("falsy", [None, {}, 0, "", []])
def test_falsy_optional_texts_get_a_new_dict(falsy):
    s = make(optional_texts=falsy)
    assert s.optional_texts == {} and type(s.optional_texts) is dict and s.optional_texts is not falsy


class MyDict(dict):
    pass


@pytest.mark.parametrize("bad, got", [([("omim", "x")], "list"), ("text", "str"), (MyDict({1: 2}), "MyDict")])
def test_truthy_optional_texts_must_be_a_dict(bad, got):
    with pytest.raises(TypeError, match=f"^Expected dict, got {got}$"):
        make(optional_texts=bad)


def test_optional_texts_default_is_looked_up_at_each_call(monkeypatch):
    made = []
    monkeypatch.setattr(formats, "OptionalTexts", lambda: made.append({"text": "new"}) or made[-1])
    s = make()
    assert s.optional_texts is made[0]
    monkeypatch.setattr(formats, "OptionalTexts", lambda: ["not", "a", "dict"])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        make()


# Each way of changing what OptionalTexts() gives; returns its undo.
def rebind_global(factory):
    original = formats.OptionalTexts
    formats.OptionalTexts = lambda: factory()
    return lambda: setattr(formats, "OptionalTexts", original)


def patch_metaclass_call(factory):
    meta = type(formats.OptionalTexts)
    original = meta.__dict__["__call__"]
    meta.__call__ = lambda cls: factory()
    return lambda: setattr(meta, "__call__", original)


def swap_metaclass(factory):
    cls = formats.OptionalTexts
    original = type(cls)

    class Meta(original):
        def __call__(cls):
            return factory()

    cls.__class__ = Meta
    return lambda: setattr(cls, "__class__", original)


@pytest.mark.parametrize("change", [rebind_global, patch_metaclass_call, swap_metaclass])
def test_a_changed_optional_texts_is_called_from_the_next_entry_on(change):
    # Warm up first: a shortcut for the untouched class must not survive a change.
    before = [make().optional_texts for _ in range(3)]
    assert all(type(d) is dict and d == {} for d in before) and len({id(d) for d in before}) == 3
    made = []
    result = {"text": "made"}
    undo = change(lambda: made.append(1) or result)
    try:
        assert make().optional_texts is result and make(optional_texts={}).optional_texts is result
        assert len(made) == 2
        result = MyDict()
        with pytest.raises(TypeError, match="^Expected dict, got MyDict$"):
            make()
    finally:
        undo()
    after = make().optional_texts
    assert type(after) is dict and after == {} and len(made) == 3


def test_failed_init_keeps_what_was_assigned_before():
    s = make(time="old", asv=9)
    with pytest.raises(OverflowError):
        s.__init__("2", 5, 6, -1, "new", 10)
    assert (s.nr, s.doctor, s.location, s.multiplicator, s.time, s.asv) == ("2", 5, 6, 1, "old", 9)
    texts = s.optional_texts
    with pytest.raises(ZeroDivisionError):
        s.__init__("3", 1, 2, 3, "t", 4, "op", Crash())
    assert (s.nr, s.time, s.asv, s.OP_date, s.optional_texts) == ("3", "t", 4, "op", texts)


@pytest.mark.parametrize("param", NUMBERS)
@pytest.mark.parametrize(
    "value, exc, message, note",
    [
        (5.0, TypeError, arg_type("value", "int", "float"), False),
        (True, TypeError, arg_type("value", "int", "bool"), True),
        (MyInt(1), TypeError, arg_type("value", "int", "MyInt"), True),
        (None, TypeError, arg_type("value", "int", "NoneType"), False),
        (-1, OverflowError, "can't convert negative value to unsigned int", False),
        (-(2**70), OverflowError, "can't convert negative value to unsigned int", False),
        (4294967296, OverflowError, None, False),
        (2**70, OverflowError, None, False),
    ],
)
def test_number_attribute_rejects(param, value, exc, message, note):
    s = make(**{param: 3})
    with pytest.raises(exc) as info:
        setattr(s, param, value)
    if message is not None:
        assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) is note
    assert getattr(s, param) == 3


@pytest.mark.parametrize("param", NUMBERS)
def test_number_attribute_range_and_deletion(param):
    s = make()
    for value in (0, 4294967295, 123):
        setattr(s, param, value)
        assert getattr(s, param) == value
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(s, param)
    assert getattr(s, param) == 123


@pytest.mark.parametrize(
    "name, accepted, rejected",
    [
        ("nr", ["x", None], [(1, "str", "int"), (MyStr("x"), "str", "MyStr")]),
        ("optional_texts", [{"a": "b"}, None], [([], "dict", "list")]),
        ("time", [datetime.time(1), None, object()], []),
        ("OP_date", [datetime.date(2024, 1, 1), 3, None], []),
    ],
)
def test_object_attributes(name, accepted, rejected):
    s = make()
    for value in accepted:
        setattr(s, name, value)
        assert getattr(s, name) is value
    for value, expected, got in rejected:
        with pytest.raises(TypeError, match=f"^Expected {expected}, got {got}$"):
            setattr(s, name, value)
    delattr(s, name)
    assert getattr(s, name) is None


def test_undeclared_attribute_and_no_weakref():
    s = make()
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(TypeError):
        weakref.ref(s)


# --- subscript -----------------------------------------------------------------


@pytest.mark.parametrize(
    "texts, when, key, expected",
    [
        ({}, None, "time", ""),
        ({}, datetime.time(9, 30), "time", "09:30:00"),
        ({"time": "ignored"}, datetime.time(9, 30, 5), "time", "09:30:05"),
        ({}, None, "omim", ""),
        ({"omim": "123", "text": "t"}, None, "omim", "123"),
        ({"transfer_doc_bsnr": "9"}, None, "transfer_doc_bsnr", "9"),
    ],
)
def test_getitem(texts, when, key, expected):
    s = make(optional_texts=texts or None, time=when)
    if texts:
        assert s.optional_texts is texts
    assert s[key] == expected


def test_getitem_time_uses_isoformat_of_a_truthy_time():
    class Clock:
        def __init__(self, truth):
            self.truth = truth

        def __bool__(self):
            return self.truth

        def isoformat(self):
            return "noon"

    assert make(time=Clock(True))["time"] == "noon"
    assert make(time=Clock(False))["time"] == ""
    with pytest.raises(ZeroDivisionError):
        make(time=Crash())["time"]


@pytest.mark.parametrize("key, got", [(0, "int"), (None, "NoneType"), (MyStr("omim"), "MyStr"), (b"omim", "bytes")])
def test_getitem_key_must_be_str(key, got):
    with pytest.raises(TypeError) as info:
        make()[key]
    assert str(info.value) == arg_type("item", "str", got)


def test_index_access_and_iteration_are_refused():
    s = make()
    for action in (lambda: list(s), lambda: "x" in s, lambda: s.__getitem__(3)):
        with pytest.raises(TypeError) as info:
            action()
        assert str(info.value) == arg_type("item", "str", "int")
    with pytest.raises(TypeError):
        len(s)


def test_getitem_unknown_key_asserts():
    with pytest.raises(AssertionError) as info:
        make()["foo"]
    assert str(info.value) == "'foo' is not a valid optional text key"


def test_getitem_checks_keys_of_the_current_optional_texts(monkeypatch):
    class Wider:
        __annotations__ = {"foo": "str"}

    s = make(optional_texts={"foo": "bar"})
    monkeypatch.setattr(formats, "OptionalTexts", Wider)
    assert s["foo"] == "bar"
    with pytest.raises(AssertionError):
        s["omim"]


def test_getitem_without_optional_texts():
    s = make()
    s.optional_texts = None
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'get'$"):
        s["omim"]
    assert s["time"] == ""


def test_getitem_survives_a_key_that_replaces_the_texts():
    s = make()

    class Key:
        def __hash__(self):
            return hash("omim")

        def __eq__(self, other):
            s.optional_texts = None
            return False

    s.optional_texts = {Key(): "x", "omim": "found"}
    assert s["omim"] == "found"
    assert s.optional_texts is None


def test_getitem_result_must_be_a_str():
    s = make(optional_texts={"omim": 5})
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        s["omim"]


def test_getitem_without_assertions():
    code = (
        "import dizivovududo.formats as f\n"
        "s = f.Sub('1', 1, 2, 3, None, 4)\n"
        "print(repr(s['foo']), repr(s['time']), f.Sub.__name__)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["''", "''", "Sub"]


# --- state, pickling, copying -------------------------------------------------------


def test_struct_bytes_and_state():
    texts = {"omim": "1"}
    s = Sub("5", 1, 2, 3, "t", 4, "op", texts)
    state = s.__getstate__()
    assert list(state) == ["nr", "time", "OP_date", "optional_texts", "struct_bytes"]
    assert state["struct_bytes"] == bytes.fromhex("01000000 02000000 03000000 04000000")
    assert state["optional_texts"] is texts and state["time"] == "t" and state["OP_date"] == "op"


def test_asdict_is_shallow_and_ordered():
    texts, when = {"text": "x"}, datetime.time(10)
    s = Sub("5", 1, 2, 3, when, 4, "op", texts)
    d = s.asdict()
    assert list(d.items()) == [
        ("nr", "5"),
        ("doctor", 1),
        ("location", 2),
        ("multiplicator", 3),
        ("time", when),
        ("asv", 4),
        ("OP_date", "op"),
        ("optional_texts", texts),
    ]
    assert d["optional_texts"] is texts and d["time"] is when


def test_asdict_reads_numbers_through_attributes_of_a_subclass():
    class Twice(Sub):
        @property
        def doctor(self):
            return 2 * Sub.doctor.__get__(self)

    class Broken(Sub):
        @property
        def location(self):
            raise ZeroDivisionError("location")

    t = Twice("5", 21, 2, 3, None, 4)
    assert type(t) is Twice and t.asdict()["doctor"] == 42
    with pytest.raises(ZeroDivisionError):
        Broken("5", 21, 2, 3, None, 4).asdict()


def test_setstate_restores_raw_record():
    s = Sub.__new__(Sub)
    texts = {"a": "b"}
    assert s.__setstate__({"nr": None, "time": 1, "OP_date": 2, "optional_texts": texts, "struct_bytes": b"\xff" * 16, "extra": 0}) is None
    assert [getattr(s, n) for n in NUMBERS] == [4294967295] * 4
    assert (s.nr, s.time, s.OP_date, s.optional_texts) == (None, 1, 2, texts)


def test_setstate_reads_any_mapping_by_subscript():
    class State:
        def __getitem__(self, key):
            return {"nr": "7", "struct_bytes": bytes(16)}.get(key)

    s = make()
    s.__setstate__(State())
    assert (s.nr, s.time, s.optional_texts, s.doctor) == ("7", None, None, 0)


@pytest.mark.parametrize(
    "change, exc, message, restored",
    [
        ({"struct_bytes": bytes(15)}, ValueError, "Size mismatch in unpickling Sub struct", 4),
        ({"struct_bytes": bytes(17)}, ValueError, "Size mismatch in unpickling Sub struct", 4),
        ({"struct_bytes": None}, TypeError, "object of type 'NoneType' has no len()", 4),
        ({"struct_bytes": bytearray(16)}, TypeError, "Expected bytes, got bytearray", 4),
        ({"optional_texts": [1]}, TypeError, "Expected dict, got list", 3),
        ({"nr": 5}, TypeError, "Expected str, got int", 0),
        ({"nr": MyStr()}, TypeError, "Expected str, got MyStr", 0),
    ],
)
def test_setstate_errors_leave_earlier_fields_restored(change, exc, message, restored):
    state = {"nr": "9", "time": "T", "OP_date": "O", "optional_texts": {"x": "y"}, "struct_bytes": bytes(range(16))}
    state.update(change)
    s = make(multiplicator=7)
    before = s.__getstate__()
    with pytest.raises(exc) as info:
        s.__setstate__(state)
    assert str(info.value) == message
    after = s.__getstate__()
    keys = ["nr", "time", "OP_date", "optional_texts"]
    for i, key in enumerate(keys):
        assert after[key] == (state[key] if i < restored else before[key])
    assert after["struct_bytes"] == before["struct_bytes"]


def test_setstate_missing_key():
    s = make()
    with pytest.raises(KeyError) as info:
        s.__setstate__({"nr": "1"})
    assert info.value.args == ("time",)
    assert s.nr == "1"


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    s = Sub("5", 1, 2, 3, datetime.time(9, 30), 4, datetime.date(2024, 2, 29), {"omim": "x"})
    data = pickle.dumps(s, protocol)
    assert b"dizivovududo.formats" in data and b"Sub" in data
    t = pickle.loads(data)
    assert type(t) is Sub and t is not s
    assert t.asdict() == s.asdict()


@pytest.mark.parametrize("protocol", [0, 1])
def test_old_pickle_protocols_are_refused(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(make(), protocol)


def test_copies():
    s = make(optional_texts={"text": "a"}, time=[1])
    shallow, deep = copy.copy(s), copy.deepcopy(s)
    assert shallow.optional_texts is s.optional_texts and shallow.time is s.time
    assert deep.optional_texts == s.optional_texts and deep.optional_texts is not s.optional_texts
    assert deep.asdict()["doctor"] == s.doctor and "__reduce__" not in vars(Sub)


STATE_VALUES = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=20),
    st.integers(),
    st.dictionaries(st.text(max_size=2), st.text(max_size=2), max_size=2),
    st.lists(st.integers(), max_size=2),
    st.builds(bytearray, st.binary(max_size=17)),
)


@given(st.dictionaries(st.sampled_from(["nr", "time", "OP_date", "optional_texts", "struct_bytes", "x"]), STATE_VALUES))
def test_setstate_fuzz(state):
    s = make()
    try:
        s.__setstate__(state)
    except (KeyError, TypeError, ValueError):
        pass
    else:
        assert s.__getstate__()["struct_bytes"] == state["struct_bytes"]
    s.asdict()
    s.__getstate__()


# --- ownership --------------------------------------------------------------------


def test_gc_tracks_and_collects_cycles():
    s = make()
    assert gc.is_tracked(s)
    collected = []

    class Holder:
        def __del__(self):
            collected.append(True)

    for field in ("time", "OP_date"):
        h = Holder()
        h.sub = make()
        setattr(h.sub, field, h)
        del h
    loop = make()
    loop.optional_texts = {"self": loop}
    del loop
    gc.collect()
    assert collected == [True, True]


def test_references_are_balanced():
    when, texts, nr = object(), {"a": "b"}, "nr-" + str(id(object()))
    counts = [sys.getrefcount(o) for o in (when, texts, nr)]
    s = Sub(nr, 1, 2, 3, when, 4, when, texts)
    assert [sys.getrefcount(o) for o in (when, texts, nr)] == [counts[0] + 2, counts[1] + 1, counts[2] + 1]
    for _ in range(50):
        s.asdict()
        s.__getstate__()
        s.__setstate__(s.__getstate__())
        s.__init__(nr, 1, 2, 3, when, 4, when, texts)
    assert [sys.getrefcount(o) for o in (when, texts, nr)] == [counts[0] + 2, counts[1] + 1, counts[2] + 1]
    del s
    assert [sys.getrefcount(o) for o in (when, texts, nr)] == counts


def test_deeply_nested_entries_are_freed():
    s = make()
    for _ in range(200_000):
        s = make(time=s)
    del s
