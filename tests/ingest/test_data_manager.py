import collections
import datetime
import gc
import hashlib
import types
import warnings

import pytest
from ingest_helpers import BytesSub, DictSub, ListSub, StrSub, kvdt, make_kvdt, records, run_python

import kvdt_ingest
from kvdt_ingest import Container, DataManager


class SubManager(DataManager):
    pass


both_classes = pytest.mark.parametrize("cls", [DataManager, SubManager], ids=["DataManager", "subclass"])


def arg_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class Crash:
    def __bool__(self):
        raise ZeroDivisionError("bool")


# --- construction ----------------------------------------------------------------


@both_classes
@pytest.mark.parametrize("flags, expected", [((True, False), (1, 0)), (("x", None), (1, 0)), ((0, [1]), (0, 1))])
def test_construction(cls, flags, expected):
    codecs = ["utf_8"]
    before = datetime.date.today()
    m = cls(codecs, *flags)
    after = datetime.date.today()
    assert type(m) is cls and gc.is_tracked(m)
    assert m.codecs is codecs
    assert (m.grab_ids, m.use_latest_patient_id) == expected
    assert m.containers == [] and m.headercache == [] and m.carddateregister == {}
    assert (m.hash, m.rawdata, m.file, m.quarter) == (None, None, None, None)
    result = m.datacontainer
    assert list(result) == [
        "doctors", "locations", "quarters", "patients", "payers", "bills",
        "patient_numeric_id_mapping", "insuree_id_mapping", "patient_records", "meta",
    ]
    assert result["quarters"] == set() and result["bills"] == []
    assert all(result[k] == {} for k in ("doctors", "locations", "patients", "payers", "patient_records"))
    meta = result["meta"]
    assert list(meta) == ["timerange", "available_data", "software"]
    assert meta["timerange"]["newest"] == datetime.date(1900, 1, 1)
    assert meta["timerange"]["oldest"] in (before, after)
    assert list(meta["timerange"]) == ["newest", "oldest"]
    assert meta["available_data"] == 1 and meta["software"] == set()
    assert cls([], 1, 1).datacontainer is not result


@both_classes
def test_construction_by_keyword(cls):
    m = cls(use_latest_patient_id=True, codecs=[], patient_id_relevant=False)
    assert (m.grab_ids, m.use_latest_patient_id) == (0, 1)


@both_classes
@pytest.mark.parametrize(
    "args, error, message, noted",
    [
        ((None, 1, 1), TypeError, arg_type("codecs", "list", "NoneType"), False),
        ((("utf_8",), 1, 1), TypeError, arg_type("codecs", "list", "tuple"), False),
        ((ListSub(), 1, 1), TypeError, arg_type("codecs", "list", "ListSub"), True),
        # the truth values come first
        ((None, Crash(), 1), ZeroDivisionError, "bool", False),
        ((None, 1, Crash()), ZeroDivisionError, "bool", False),
        (([], 1), TypeError, "__init__() takes exactly 3 positional arguments (2 given)", False),
        (([], 1, 1, 1), TypeError, "__init__() takes exactly 3 positional arguments (4 given)", False),
    ],
)
def test_construction_errors(cls, args, error, message, noted):
    with pytest.raises(error) as info:
        cls(*args)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) == noted


def test_init_again_starts_over_except_quarter():
    m = DataManager(["a"], 1, 1)
    m.quarter = "Q"
    m.rawdata, m.file, m.hash = b"x", "f", b"h"
    m.containers.append(1)
    before = m.datacontainer
    with pytest.raises(TypeError):
        m.__init__(None, 0, 0)  # a failure changes nothing
    assert m.datacontainer is before and m.grab_ids == 1
    m.__init__(["b"], 0, 0)
    assert m.quarter == "Q" and m.codecs == ["b"] and m.containers == [] and m.datacontainer is not before
    assert (m.rawdata, m.file, m.hash, m.grab_ids) == (None, None, None, 0)


def test_date_is_looked_up_at_each_construction(monkeypatch):
    class FakeDate:
        def __init__(self, *args):
            self.args = args

        @classmethod
        def today(cls):
            return "today"

    monkeypatch.setattr(kvdt_ingest, "date", FakeDate)
    timerange = DataManager([], 1, 1).datacontainer["meta"]["timerange"]
    assert timerange["newest"].args == (1900, 1, 1) and timerange["oldest"] == "today"


def test_new_without_init():
    m = DataManager.__new__(DataManager)
    names = ["codecs", "containers", "datacontainer", "carddateregister", "hash", "headercache", "quarter", "rawdata", "file"]
    assert [getattr(m, n) for n in names] == [None] * 9
    assert (m.grab_ids, m.use_latest_patient_id) == (0, 0)


# --- properties ------------------------------------------------------------------

TYPED = [
    ("codecs", [], ListSub(), "list"),
    ("containers", [], ListSub(), "list"),
    ("headercache", [], ListSub(), "list"),
    ("datacontainer", {}, DictSub(), "dict"),
    ("carddateregister", {}, DictSub(), "dict"),
    ("hash", b"", BytesSub(), "bytes"),
    ("rawdata", b"", BytesSub(), "bytes"),
    ("file", "", StrSub(), "str"),
]


@pytest.mark.parametrize("name, good, subclassed, expected", TYPED)
def test_typed_properties(name, good, subclassed, expected):
    m = DataManager([], 1, 1)
    setattr(m, name, good)
    assert getattr(m, name) is good
    for bad in (subclassed, 5, "text" if expected != "str" else b"bytes"):
        with pytest.raises(TypeError) as info:
            setattr(m, name, bad)
        assert str(info.value) == f"Expected {expected}, got {type(bad).__name__}"
        assert getattr(m, name) is good
    setattr(m, name, None)
    assert getattr(m, name) is None
    setattr(m, name, good)
    delattr(m, name)
    assert getattr(m, name) is None


def test_quarter_takes_anything():
    m = DataManager([], 1, 1)
    q = object()
    m.quarter = q
    assert m.quarter is q
    del m.quarter
    assert m.quarter is None


@pytest.mark.parametrize("name", ["grab_ids", "use_latest_patient_id"])
@pytest.mark.parametrize(
    "value, expected, error",
    [
        (5, 5, None),
        (True, 1, None),
        (2.9, 2, None),
        (-(2**31), -(2**31), None),
        (2**31 - 1, 2**31 - 1, None),
        (2**31, None, OverflowError),
        ("1", None, TypeError),
        (None, None, TypeError),
    ],
)
def test_integer_properties(name, value, expected, error):
    m = DataManager([], 0, 0)
    if error is None:
        setattr(m, name, value)
        assert getattr(m, name) == expected and type(getattr(m, name)) is int
    else:
        with pytest.raises(error) as info:
            setattr(m, name, value)
        if error is TypeError:
            assert str(info.value) == "an integer is required"
        assert getattr(m, name) == 0
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        delattr(m, name)


# --- prepare ---------------------------------------------------------------------


@pytest.fixture
def files(tmp_path):
    a = tmp_path / "a.con"
    b = tmp_path / "b.con"
    a.write_bytes(make_kvdt(200, seed=1))
    b.write_bytes(make_kvdt(200, seed=2))
    return a, b


def no_resource_warning(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]
    return result


def test_prepare_reads_the_whole_file(files):
    a, _ = files
    m = DataManager([], 1, 1)
    assert no_resource_warning(lambda: m.prepare(str(a))) is None
    assert m.rawdata == a.read_bytes() and m.file == str(a) and m.hash is None
    a.unlink()  # nothing holds the file


def test_prepare_digest(files):
    a, b = files
    m = DataManager([], 1, 1)
    m.prepare(str(a), 32)
    long = m.hash
    assert long == hashlib.blake2s(a.read_bytes(), digest_size=32).digest()
    m.prepare(file=str(a), hashsize=16)
    assert m.hash == hashlib.blake2s(a.read_bytes(), digest_size=16).digest()
    assert len(m.hash) == 16 and m.hash != long[:16]
    # a false hashsize keeps the digest of an earlier call
    for hashsize in (None, 0, ""):
        m.prepare(str(b), hashsize)
        assert m.rawdata == b.read_bytes() and len(m.hash) == 16


def test_prepare_looks_hashlib_up_at_each_call(files, monkeypatch):
    seen = []

    class Digest:
        def __init__(self, data, digest_size):
            seen.append((data, digest_size))

        def digest(self):
            return b"fake"

    monkeypatch.setattr(kvdt_ingest, "hashlib", types.SimpleNamespace(blake2s=Digest))
    m = DataManager([], 1, 1)
    m.prepare(str(files[0]), 7)
    assert m.hash == b"fake" and seen == [(files[0].read_bytes(), 7)]


def test_prepare_failures(files, tmp_path):
    a, b = files
    m = DataManager([], 1, 1)
    m.prepare(str(a), 32)
    raw, digest = m.rawdata, m.hash
    # a path object is refused before anything changes
    with pytest.raises(TypeError, match=r"^Expected str, got PosixPath$|^Expected str, got WindowsPath$"):
        m.prepare(a)
    assert m.file == str(a)
    # a file that can't be opened: file replaced, the rest unchanged
    missing = str(tmp_path / "missing.con")
    with pytest.raises(FileNotFoundError):
        m.prepare(missing, 32)
    assert (m.file, m.rawdata, m.hash) == (missing, raw, digest)
    with pytest.raises(TypeError):
        m.prepare(None)
    assert m.file is None and m.rawdata == raw
    # a bad digest size fails after file and rawdata are replaced
    for hashsize, error in ((33, ValueError), ("x", TypeError)):
        with pytest.raises(error):
            m.prepare(str(b), hashsize)
        assert (m.file, m.rawdata, m.hash) == (str(b), b.read_bytes(), digest)


def test_prepare_argument_errors():
    m = DataManager([], 1, 1)
    with pytest.raises(TypeError, match=r"^prepare\(\) takes at least 1 positional argument \(0 given\)$"):
        m.prepare()
    with pytest.raises(TypeError, match=r"^prepare\(\) takes at most 2 positional arguments \(3 given\)$"):
        m.prepare("a", 1, 2)
    with pytest.raises(TypeError, match=r"^prepare\(\) got an unexpected keyword argument 'size'$"):
        m.prepare("a", size=1)


def test_prepare_uses_open_as_it_was_at_import():
    # `open` is taken once at import, so only a fresh interpreter can replace it.
    result = run_python(
        """
        import builtins, sys
        calls = []

        class FakeFile:
            def __init__(self, content):
                self.content = content
            def read(self, *args):
                calls.append(("read", args))
                if isinstance(self.content, Exception):
                    raise self.content
                return self.content
            def close(self):
                calls.append(("close",))

        contents = []
        def fake_open(*args):
            calls.append(("open", args))
            return FakeFile(contents.pop(0))

        real_open = builtins.open
        builtins.open = fake_open
        import kvdt_ingest
        builtins.open = real_open

        m = kvdt_ingest.DataManager([], 1, 1)
        failure = OSError("disk")
        contents[:] = [b"data", None, failure, "text"]
        m.prepare("x")
        assert m.rawdata == b"data"
        m.prepare("y")
        assert m.rawdata is None
        try:
            m.prepare("z")
        except OSError as exc:
            assert exc is failure
        else:
            raise AssertionError("no OSError")
        try:
            m.prepare("w")
        except TypeError as exc:
            assert str(exc) == "Expected bytes, got str", exc
        else:
            raise AssertionError("no TypeError")
        assert m.rawdata is None and m.file == "w"
        expected = []
        for name in "xyzw":
            expected += [("open", (name, "rb")), ("read", ()), ("close",)]
        assert calls == expected, calls
        """
    )
    assert result.returncode == 0, result.stderr


# --- read ------------------------------------------------------------------------

UMLAUT_TEXT = kvdt(("8000", "0101"), ("3101", "Müller"), ("3102", "Jürgen"))


@pytest.mark.parametrize(
    "raw, codecs, name",
    [
        (UMLAUT_TEXT.encode("cp1252"), ["utf_8", "cp1252"], "Müller"),
        (UMLAUT_TEXT.encode("utf_8"), ["cp1252", "utf_8"], "MÃ¼ller"),
        (UMLAUT_TEXT.encode("utf_8"), ["ascii", "utf_8", "cp1252"], "Müller"),
    ],
)
def test_read_takes_the_first_encoding_that_fits(raw, codecs, name):
    m = DataManager(codecs, 1, 1)
    m.rawdata = raw
    assert m.read() is True
    assert records(m)[0][2][0] == ("3101", name)


def test_read_raises_the_first_decoding_failure():
    m = DataManager(["utf_8", "ascii"], 1, 1)
    m.rawdata = "Müller".encode("latin-1")
    with pytest.raises(UnicodeDecodeError) as info:
        m.read()
    assert info.value.encoding == "utf-8"
    assert m.containers == []


@pytest.mark.parametrize(
    "codecs, rawdata, error, message",
    [
        ([], b"", TypeError, "raise: exception class must be a subclass of BaseException"),
        (None, b"", TypeError, "'NoneType' object is not iterable"),
        (["no such codec", "utf_8"], b"", LookupError, "unknown encoding: no such codec"),
        (["utf_8"], None, TypeError, None),
        ([5], b"", TypeError, None),
        (["hex"], b"4142", TypeError, "Expected str, got bytes"),
    ],
)
def test_read_failures(codecs, rawdata, error, message):
    m = DataManager([], 1, 1)
    m.codecs, m.rawdata = codecs, rawdata
    with pytest.raises(error) as info:
        m.read()
    if message is not None:
        assert str(info.value) == message
    assert m.containers == []


def test_read_calls_handle_data_as_a_method():
    class Reader(DataManager):
        def handle_data(self, text):
            self.texts.append(text)
            if len(self.texts) == 2:
                raise UnicodeDecodeError("utf-8", b"", 0, 1, "from handle_data")

    m = Reader(["latin-1", "utf_8"], 1, 1)
    m.texts = []
    m.rawdata = b"abc"
    assert m.read() is True and m.texts == ["abc"]
    # a decoding error raised inside handle_data is not a decoding failure
    with pytest.raises(UnicodeDecodeError, match="from handle_data"):
        m.read()
    assert m.texts == ["abc", "abc"]


def test_read_uses_the_module_codecs_and_the_list_as_it_changes(monkeypatch):
    calls = []
    m = DataManager(["first"], 1, 1)

    def decode(data, name, errors):
        calls.append((data, name, errors))
        if name == "first":
            m.codecs.append("second")
            raise UnicodeDecodeError("first", data, 0, 1, "no")
        return kvdt(("8000", "con0"))

    monkeypatch.setattr(kvdt_ingest, "codecs", types.SimpleNamespace(decode=decode))
    m.rawdata = b"raw"
    assert m.read() is True
    assert calls == [(b"raw", "first", "strict"), (b"raw", "second", "strict")]
    assert records(m) == [("con0", 1, [])]


def test_read_refuses_arguments():
    m = DataManager([], 1, 1)
    with pytest.raises(TypeError, match=r"^read\(\) takes exactly 0 positional arguments \(1 given\)$"):
        m.read(1)
    with pytest.raises(TypeError, match=r"^read\(\) got an unexpected keyword argument 'x'$"):
        m.read(x=1)


def test_prepare_and_read_a_generated_file(tmp_path):
    path = tmp_path / "gen.con"
    raw = make_kvdt(2000, seed=3)
    path.write_bytes(raw)
    m = DataManager(["utf_8", "iso8859_15"], 1, 0)
    m.prepare(str(path), 32)
    assert m.read() is True
    got = records(m)
    lines = raw.decode("iso8859_15").splitlines()
    opened = [(line[7:], n) for n, line in enumerate(lines, 1) if line[3:7] == "8000"]
    assert [(t, n) for t, n, _ in got] == opened
    assert sum(len(d) for _, _, d in got) == sum(
        1 for line in lines if line[3:7] in kvdt_ingest.significant
    )


# --- convert ---------------------------------------------------------------------


def manager_with(*record_types, line=1):
    m = DataManager([], 1, 1)
    m.containers = [Container(t, line + i) for i, t in enumerate(record_types)]
    return m


def test_convert_hands_records_to_their_handlers(monkeypatch):
    calls = []

    def handler(manager, container):
        calls.append((manager, container.start_hint))
        if container.start_hint == "0101":
            manager.datacontainer["bills"].append("bill")
        return "ignored"

    monkeypatch.setattr(kvdt_ingest, "container_handlers", {"besa": handler, "0101": handler})
    m = manager_with("con0", "besa", "kad0", "0101", "0101")
    assert m.convert() is None
    assert calls == [(m, "besa"), (m, "0101"), (m, "0101")]
    assert m.datacontainer["bills"] == ["bill", "bill"]


def test_convert_asks_membership_then_item(monkeypatch):
    asked = []

    class Handlers:
        def __contains__(self, key):
            asked.append(("in", key))
            return key == "adt0"

        def __getitem__(self, key):
            asked.append(("get", key))
            return lambda manager, container: manager.datacontainer["bills"].append(1)

    monkeypatch.setattr(kvdt_ingest, "container_handlers", Handlers())
    m = manager_with("con0", "adt0")
    m.containers.append(types.SimpleNamespace(start_hint="adt0", start_line=9))
    m.convert()
    assert asked == [("in", "con0"), ("in", "adt0"), ("get", "adt0"), ("in", "adt0"), ("get", "adt0")]


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("error", [ValueError("bad"), KeyError("k"), Exception("plain")])
def test_handler_failure_gets_a_note(monkeypatch, error):
    calls = []

    def handler(manager, container):
        calls.append(container.start_hint)
        raise error

    monkeypatch.setattr(kvdt_ingest, "container_handlers", {"0104": handler, "0101": handler})
    m = manager_with("con0", "0104", "0101", line=56)
    with pytest.raises(type(error)) as info:
        m.convert()
    assert info.value is error
    assert info.value.__notes__ == ["Error handling 0104 container, starting at line 57"]
    assert calls == ["0104"]


def test_base_exception_passes_without_note(monkeypatch):
    def handler(manager, container):
        raise Interrupt()

    monkeypatch.setattr(kvdt_ingest, "container_handlers", {"0101": handler})
    with pytest.raises(Interrupt) as info:
        manager_with("0101").convert()
    assert not hasattr(info.value, "__notes__")


def test_note_formats_any_record(monkeypatch):
    def handler(manager, container):
        raise ValueError

    monkeypatch.setattr(kvdt_ingest, "container_handlers", {7: handler})
    m = DataManager([], 1, 1)
    m.containers = [types.SimpleNamespace(start_hint=7, start_line=None)]
    with pytest.raises(ValueError) as info:
        m.convert()
    assert info.value.__notes__ == ["Error handling 7 container, starting at line None"]


Patient = collections.namedtuple("Patient", "name carddate")


def test_convert_writes_card_dates_into_patients(monkeypatch):
    monkeypatch.setattr(kvdt_ingest, "container_handlers", {})
    m = manager_with()
    day = datetime.date(2024, 2, 3)
    patients = {"a": Patient("A", None), "b": Patient("B", None), ("x", "y"): Patient("X", None)}
    m.datacontainer["patients"] = patients
    m.datacontainer["bills"].append("bill")
    m.carddateregister = {"a": day, ("x", "y"): "later", "nobody": day}
    m.convert()
    assert m.datacontainer["patients"] is patients
    assert patients == {"a": Patient("A", day), "b": Patient("B", None), ("x", "y"): Patient("X", "later")}


def test_empty_register_leaves_patients_alone():
    m = manager_with()
    stored = object()  # has no _replace, and needs none
    m.datacontainer["patients"] = {"a": stored}
    m.datacontainer["bills"].append("bill")
    m.convert()
    assert m.datacontainer["patients"]["a"] is stored


@pytest.mark.parametrize(
    "prepare, error, message",
    [
        (lambda m: None, Exception, "No bills found, likely invalid file. Aborting..."),
        (lambda m: setattr(m, "containers", None), TypeError, "'NoneType' object is not iterable"),
        (lambda m: setattr(m, "datacontainer", None), TypeError, "'NoneType' object is not subscriptable"),
        (lambda m: m.datacontainer.pop("bills"), KeyError, "'bills'"),
        (lambda m: setattr(m, "carddateregister", {"a": 1}) or m.datacontainer.pop("patients"), KeyError, "'patients'"),
    ],
)
def test_convert_failures(prepare, error, message):
    m = manager_with("con0", "besa")
    prepare(m)
    with pytest.raises(error) as info:
        m.convert()
    assert type(info.value) is error and str(info.value) == message


def test_convert_refuses_arguments():
    with pytest.raises(TypeError, match=r"^convert\(\) takes exactly 0 positional arguments \(1 given\)$"):
        DataManager([], 1, 1).convert(None)


def test_convert_of_a_subclass_with_unbound_call():
    m = SubManager([], 1, 1)
    m.datacontainer["bills"].append(1)
    assert DataManager.convert(m) is None
    with pytest.raises(TypeError, match=r"^unbound method DataManager.convert\(\) needs an argument$"):
        DataManager.convert()


def test_long_chain_through_quarter_is_freed():
    top = None
    for _ in range(300_000):
        m = DataManager.__new__(DataManager)
        m.quarter = top
        top = m
    del m
    del top  # must not exhaust the C stack
