import copy
import pickle

import pytest
from hypothesis import given
from hypothesis import strategies as st
from ingest_helpers import ListSub, kvdt

import kvdt_ingest
from kvdt_ingest import Container, DataManager, __pyx_unpickle_Container, __pyx_unpickle_DataManager

CONTAINER_SUMS = (0x240AF23, 0xC1A89B7, 0x4AC7D6)
MANAGER_SUMS = (0x2A7D531, 0xE6A828B, 0x481BA29)
CONTAINER_FIELDS = "data, start_hint, start_line"
MANAGER_FIELDS = (
    "carddateregister, codecs, containers, datacontainer, file, grab_ids, hash, headercache, quarter, "
    "rawdata, use_latest_patient_id"
)
MANAGER_STATE_ORDER = MANAGER_FIELDS.split(", ")


class SubContainer(Container):
    pass


class SubManager(DataManager):
    pass


def read_manager():
    m = DataManager(["utf_8"], True, False)
    m.rawdata = kvdt(("8000", "con0"), ("8000", "besa"), ("0201", "721234500"), ("8000", "0101"), ("3101", "Müller")).encode()
    m.read()
    m.headercache = m.containers[1].data  # what the "besa" handler leaves
    m.carddateregister["1"] = "date"
    m.file, m.hash, m.quarter = "f.con", b"\x01\x02", (2024, 1)
    return m


# --- __reduce__ --------------------------------------------------------------------


def test_reduce_of_a_bare_container():
    assert Container.__new__(Container).__reduce__() == (
        __pyx_unpickle_Container, (Container, 37793571, (None, None, 0)))


def test_reduce_of_a_split_container():
    m = DataManager([], 1, 1)
    m.handle_data(kvdt(("8000", "con0"), ("3000", "1")))
    c = m.containers[0]
    fn, args, state = c.__reduce__()
    assert (fn, args) == (__pyx_unpickle_Container, (Container, 37793571, None))
    assert state == ([("3000", "1")], "con0", 1) and state[0] is c.data


@pytest.mark.parametrize("hint, data, separate", [("x", None, True), (None, [], True), (None, None, False)])
def test_which_fields_make_the_state_travel_separately(hint, data, separate):
    c = Container("", 5)
    c.start_hint, c.data = hint, data
    reduced = c.__reduce__()
    assert len(reduced) == (3 if separate else 2)
    state = reduced[2] if separate else reduced[1][2]
    assert state == (data, hint, 5)


def test_reduce_of_a_bare_manager():
    assert DataManager.__new__(DataManager).__reduce__() == (
        __pyx_unpickle_DataManager, (DataManager, 44553521, (None,) * 5 + (0,) + (None,) * 4 + (0,)))


def test_reduce_of_a_read_manager():
    m = read_manager()
    fn, args, state = m.__reduce__()
    assert (fn, args) == (__pyx_unpickle_DataManager, (DataManager, 44553521, None))
    assert len(state) == 11
    for name, value in zip(MANAGER_STATE_ORDER, state):
        assert value is getattr(m, name) or (type(value) is int and value == getattr(m, name))
    assert type(state[5]) is int and type(state[10]) is int  # not bool


def test_reduce_looks_the_function_up_at_each_call(monkeypatch):
    marker = object()
    monkeypatch.setattr(kvdt_ingest, "__pyx_unpickle_Container", marker)
    assert Container("x").__reduce__()[0] is marker


def test_subclass_instance_dict_travels_as_extra_element():
    c = SubContainer("0101", 3)
    c.note = "extra"
    fn, args, state = c.__reduce__()
    assert args == (SubContainer, 37793571, None) and state == ([], "0101", 3, {"note": "extra"})
    loaded = pickle.loads(pickle.dumps(c))
    assert type(loaded) is SubContainer and (loaded.note, loaded.start_line) == ("extra", 3)
    bare = SubContainer.__new__(SubContainer)
    assert bare.__reduce__() == (__pyx_unpickle_Container, (SubContainer, 37793571, (None, None, 0)))


# --- round trips -------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_of_a_read_manager(protocol):
    m = read_manager()
    loaded = pickle.loads(pickle.dumps(m, protocol))
    assert type(loaded) is DataManager
    for name in MANAGER_STATE_ORDER:
        if name != "containers":
            assert getattr(loaded, name) == getattr(m, name), name
    assert [(c.start_hint, c.start_line, c.data) for c in loaded.containers] == [
        (c.start_hint, c.start_line, c.data) for c in m.containers]
    assert all(type(c) is Container for c in loaded.containers)
    # one pickle keeps shared objects shared
    assert loaded.headercache is loaded.containers[1].data


def test_copy_shares_and_deepcopy_copies():
    c = Container("0101", 2)
    c.data.append(("3000", "1"))
    shallow, deep = copy.copy(c), copy.deepcopy(c)
    assert shallow.data is c.data and deep.data is not c.data and deep.data == c.data
    assert (shallow.start_hint, shallow.start_line) == (deep.start_hint, deep.start_line) == ("0101", 2)
    m = read_manager()
    assert copy.copy(m).containers is m.containers
    assert copy.deepcopy(m).containers[0] is not m.containers[0]


# --- unpickling functions ---------------------------------------------------------


@pytest.mark.parametrize("checksum", CONTAINER_SUMS)
def test_every_accepted_checksum(checksum):
    c = __pyx_unpickle_Container(Container, checksum, ([("a", "b")], "x", 4))
    assert (c.data, c.start_hint, c.start_line) == ([("a", "b")], "x", 4)
    m = __pyx_unpickle_DataManager(SubManager, MANAGER_SUMS[CONTAINER_SUMS.index(checksum)], None)
    assert type(m) is SubManager and m.codecs is None and m.grab_ids == 0


@pytest.mark.parametrize(
    "fn, checksum, message",
    [
        (__pyx_unpickle_Container, 0x2A7D531,
         f"Incompatible checksums (0x2a7d531 vs (0x240af23, 0xc1a89b7, 0x4ac7d6) = ({CONTAINER_FIELDS}))"),
        (__pyx_unpickle_DataManager, 1,
         f"Incompatible checksums (0x1 vs (0x2a7d531, 0xe6a828b, 0x481ba29) = ({MANAGER_FIELDS}))"),
    ],
)
def test_unknown_checksum(fn, checksum, message):
    with pytest.raises(pickle.PickleError) as info:
        fn(Container, checksum, None)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((Container, 37793571), TypeError, "__pyx_unpickle_Container() takes exactly 3 positional arguments (2 given)"),
        ((Container, "x", None), TypeError, "an integer is required"),
        ((Container, 2**31, None), OverflowError, None),
        ((Container, 37793571, []), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        ((int, 37793571, None), TypeError, None),
        ((DataManager, 37793571, None), TypeError, None),
        ((Container, 37793571, ()), IndexError, None),
    ],
)
def test_unpickle_errors(args, error, message):
    with pytest.raises(error) as info:
        __pyx_unpickle_Container(*args)
    if message is not None:
        assert str(info.value) == message


# --- __setstate__ -----------------------------------------------------------------


@pytest.mark.parametrize(
    "state, error, message",
    [
        (None, TypeError, "cannot pass None into a C function argument that is declared 'not None'"),
        ([None, None, 0], TypeError, "Expected tuple, got list"),
        ((ListSub(),), TypeError, "Expected list, got ListSub"),
    ],
)
def test_setstate_type_errors(state, error, message):
    c = Container("0101")
    with pytest.raises(error) as info:
        c.__setstate__(state)
    assert str(info.value) == message


def test_failed_setstate_keeps_what_it_stored():
    c = Container("0101", 1)
    with pytest.raises(IndexError):
        c.__setstate__(([("a", "b")],))
    assert (c.data, c.start_hint, c.start_line) == ([("a", "b")], "0101", 1)
    # a non-empty extra dict needs an instance __dict__, after all three fields
    with pytest.raises(AttributeError):
        c.__setstate__(([], "x", 2, {"a": 1}))
    assert (c.data, c.start_hint, c.start_line) == ([], "x", 2)
    c.__setstate__(([], "y", 3, {}))
    c.__setstate__(([], "z", 4, None, "ignored"))
    assert (c.start_hint, c.start_line) == ("z", 4)


def test_manager_setstate_converts_the_integers():
    m = DataManager([], 0, 0)
    m.__setstate__(({}, [], [], {}, "f", True, None, [], "q", None, 2.5))
    assert (m.grab_ids, m.use_latest_patient_id, m.quarter) == (1, 2, "q")
    old_hash = m.hash = b"h"
    with pytest.raises(TypeError, match=r"^an integer is required$"):
        m.__setstate__(({"n": 1}, ["c"], ["k"], {"d": 1}, "g", None, b"x", None, None, None, 0))
    assert (m.carddateregister, m.codecs, m.containers, m.datacontainer, m.file) == ({"n": 1}, ["c"], ["k"], {"d": 1}, "g")
    assert m.hash is old_hash and m.quarter == "q"


# --- arbitrary states never crash ---------------------------------------------------

ALLOWED = (TypeError, ValueError, OverflowError, IndexError, AttributeError, pickle.PickleError)


class Hostile:
    def __int__(self):
        raise ValueError("int")

    def __index__(self):
        raise ValueError("index")

    def __bool__(self):
        raise ValueError("bool")

    def __eq__(self, other):
        raise ValueError("eq")

    __hash__ = None


class BadInt:
    def __int__(self):
        return "not an int"


element = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=4), st.binary(max_size=4),
    st.lists(st.integers(), max_size=2), st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.tuples(), st.just(Hostile()), st.just(BadInt()), st.just(ListSub()),
)
state = st.one_of(st.none(), st.lists(element, max_size=13).map(tuple))
checksum = st.one_of(st.sampled_from(CONTAINER_SUMS + MANAGER_SUMS), st.integers(), element)
cls = st.sampled_from([Container, SubContainer, DataManager, SubManager, int, None])


@pytest.mark.parametrize("unpickle", [__pyx_unpickle_Container, __pyx_unpickle_DataManager])
@given(cls=cls, checksum=checksum, state=state)
def test_unpickling_never_crashes(unpickle, cls, checksum, state):
    try:
        unpickle(cls, checksum, state)
    except ALLOWED:
        pass


@given(st.sampled_from([Container("x"), SubContainer("y"), DataManager([], 1, 1), SubManager([], 0, 0)]), st.one_of(state, element))
def test_setstate_never_crashes(obj, state):
    try:
        obj.__setstate__(state)
    except ALLOWED:
        pass
    obj.__reduce__()
