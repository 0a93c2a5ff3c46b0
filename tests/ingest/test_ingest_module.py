import codecs
import datetime
import gc
import hashlib
import logging
import typing
import weakref
import pytest
from ingest_helpers import run_python

import kvdt_ingest
from kvdt_ingest import Container, DataManager

SIGNIFICANT = [
    "0103", "9102", "9204", "4109", "0201", "0203", "0212", "0211", "0219", "3110", "4131", "3000",
    "3119", "3101", "3102", "3103", "3107", "3109", "3112", "3113", "3114", "4101", "4111", "4134",
    "5000", "5001", "5005", "5098", "5099", "6001", "6003", "6004", "3673", "3674", "3675", "4239",
    "4207", "5002", "5003", "5016", "5006", "5009", "5070", "5015", "5100", "5010", "0222", "5034",
    "5035", "5036", "5037", "5038", "4242", "4218", "4115", "4106", "4103", "4132",
]

# The namespace in the order the start-up binds it.
NAMESPACE_ORDER = [
    "Container", "DataManager", "codecs", "hashlib", "logging", "typing", "date", "time", "datetime",
    "Address", "Patient", "Bill", "ICD", "GNR", "Sub", "Quarter", "patient_ref", "skt_indicating_iknr",
    "gender_matrix", "parsinglogger", "address_defaults", "packet_bases", "packet_starts", "packet_ends",
    "sentence_headers", "other_headers", "sentences", "significant", "handle_besa", "handle_rvsa",
    "handle_adt0", "text_links", "text_links_german_names", "datahint_to_text_key", "text_datahints",
    "handle_010_", "wrap_adt", "handle_0101", "handle_0102", "handle_0103", "handle_0104",
    "container_handlers", "convert_date", "__pyx_unpickle_Container", "__pyx_unpickle_DataManager",
]


def test_namespace_order():
    # In a fresh interpreter: other tests rebind and restore module names.
    result = run_python("import kvdt_ingest; print(' '.join(vars(kvdt_ingest)))")
    assert result.returncode == 0, result.stderr
    names = [n for n in result.stdout.split() if n in NAMESPACE_ORDER]
    assert names == [n for n in NAMESPACE_ORDER if n in names]
    assert kvdt_ingest.__doc__ is None


def test_imported_names():
    assert kvdt_ingest.codecs is codecs and kvdt_ingest.hashlib is hashlib
    assert kvdt_ingest.logging is logging and kvdt_ingest.typing is typing
    assert (kvdt_ingest.date, kvdt_ingest.time, kvdt_ingest.datetime) == (datetime.date, datetime.time, datetime.datetime)
    assert kvdt_ingest.parsinglogger is logging.getLogger("Parser")


def test_record_tables():
    m = kvdt_ingest
    assert m.packet_bases == ["con", "adt", "kad", "sad"]
    assert m.packet_starts == {"con0", "adt0", "kad0", "sad0"}
    assert m.packet_ends == {"con9", "adt9", "kad9", "sad9"}
    assert m.sentence_headers == {f"010{n}" for n in range(1, 10)} | {f"sad{n}" for n in range(1, 10)}
    assert m.other_headers == {"besa", "rvsa"}
    assert m.sentences == m.packet_starts | m.packet_ends | m.other_headers | m.sentence_headers
    assert len(m.sentences) == 27 and {"sad0", "adt9", "0105"} <= m.sentences
    assert not {"0100", "0110", "8000"} & m.sentences
    assert len(SIGNIFICANT) == 58 and m.significant == set(SIGNIFICANT) and "8000" not in m.significant
    for name in ("packet_starts", "packet_ends", "sentence_headers", "other_headers", "sentences", "significant"):
        assert type(getattr(m, name)) is set
    assert type(m.container_handlers) is dict


def test_text_tables():
    m = kvdt_ingest
    assert list(m.text_links.items()) == [
        ("OP_key", "5035"), ("OP_reason", "5036"), ("GSNZ", "5037"), ("OP_complication", "5038"),
        ("corona", "5010"), ("diagnosetype", "5002"), ("text", "5009"), ("omim", "5070"), ("organ", "5015"),
        ("other_doctor_name", "5016"), ("transfer_doc_bsnr", "5003"),
    ]
    assert list(m.text_links_german_names) == list(m.text_links)
    assert m.text_links_german_names["OP_key"] == "OP-Schlüssel"
    assert m.text_links_german_names["transfer_doc_bsnr"] == "(N)BSNR des vermittelten Facharztes"
    assert list(m.datahint_to_text_key.items()) == [(v, k) for k, v in m.text_links.items()]
    assert m.datahint_to_text_key["5009"] == "text" and m.datahint_to_text_key["5003"] == "transfer_doc_bsnr"
    assert m.text_datahints == set(m.datahint_to_text_key) and type(m.text_datahints) is set


@pytest.mark.parametrize(
    "name, doc, annotations, defaults",
    [
        ("prepare", "DataManager.prepare(self, file, hashsize=None)", {}, (None,)),
        ("read", "DataManager.read(self)", {}, None),
        ("handle_data", "DataManager.handle_data(self, str file_data: str)", {"file_data": "str"}, None),
        ("convert", "DataManager.convert(self)", {}, None),
    ],
)
def test_method_attributes(name, doc, annotations, defaults):
    fn = DataManager.__dict__[name]
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"DataManager.{name}", "kvdt_ingest")
    assert (fn.__doc__, fn.__annotations__, fn.__defaults__) == (doc, annotations, defaults)
    m = DataManager([], 1, 1)
    bound = getattr(m, name)
    assert bound.__self__ is m and bound.__func__ is fn


@pytest.mark.parametrize("name", ["__pyx_unpickle_Container", "__pyx_unpickle_DataManager"])
def test_unpickling_functions(name):
    fn = getattr(kvdt_ingest, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "kvdt_ingest")
    assert type(fn) is type(DataManager.__dict__["read"])


def test_class_tables():
    assert list(DataManager.__dict__)[2:] == [
        "prepare", "read", "handle_data", "convert", "__reduce__", "__setstate__", "codecs", "containers",
        "datacontainer", "grab_ids", "use_latest_patient_id", "carddateregister", "hash", "headercache",
        "quarter", "rawdata", "file", "__doc__",
    ]
    assert [n for n in Container.__dict__ if not n.startswith("__") or n in ("__reduce__", "__setstate__")] == [
        "__reduce__", "__setstate__", "start_line", "start_hint", "data"]
    assert "__getstate__" not in Container.__dict__ and "__getstate__" not in DataManager.__dict__


@pytest.mark.parametrize(
    "cls, make, doc, properties",
    [
        (Container, lambda: Container("0101"), "Container(str starterhint: str, int start_line: int = 0)",
         {"start_line": "start_line: 'long'", "start_hint": "start_hint: str", "data": "data: list"}),
        (DataManager, lambda: DataManager([], 1, 1),
         "DataManager(list codecs: list[str], bool patient_id_relevant: bool, bool use_latest_patient_id: bool)",
         {"codecs": "codecs: list", "containers": "containers: list", "datacontainer": "datacontainer: dict",
          "grab_ids": "grab_ids: 'int'", "use_latest_patient_id": "use_latest_patient_id: 'int'",
          "carddateregister": "carddateregister: dict", "hash": "hash: bytes", "headercache": "headercache: list",
          "quarter": "quarter: object", "rawdata": "rawdata: bytes", "file": "file: str"}),
    ],
    ids=["Container", "DataManager"],
)
def test_class_shape(cls, make, doc, properties):
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("kvdt_ingest", cls.__name__, doc)
    assert cls.__bases__ == (object,)
    assert {n: cls.__dict__[n].__doc__ for n in properties} == properties
    obj = make()
    assert gc.is_tracked(obj) and not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        del cls.__doc__
    other = make()
    assert obj == obj and obj != other and hash(obj) == object.__hash__(obj)
    sub = type("Sub", (cls,), {})
    assert issubclass(sub, cls)


def test_second_import_gives_the_same_module():
    result = run_python(
        """
        import importlib, sys
        import kvdt_ingest as first
        first.sentences = "changed"
        del sys.modules["kvdt_ingest"]
        import kvdt_ingest as second
        assert second is first and second.sentences == "changed"
        assert importlib.reload(first) is first and first.sentences == "changed"
        """
    )
    assert result.returncode == 0, result.stderr


def test_failed_start_up_can_run_again():
    result = run_python(
        """
        import sys
        sys.modules["hashlib"] = None
        try:
            import kvdt_ingest
        except ImportError:
            pass
        else:
            raise AssertionError("imported without hashlib")
        assert "kvdt_ingest" not in sys.modules
        del sys.modules["hashlib"]
        import kvdt_ingest
        assert len(kvdt_ingest.sentences) == 27 and kvdt_ingest.DataManager.read.__qualname__ == "DataManager.read"
        m = kvdt_ingest.DataManager([], 1, 1)
        m.handle_data("0138000con0\\n")
        assert m.containers[0].__reduce__()[0] is kvdt_ingest.__pyx_unpickle_Container
        """
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["debug", "optimised"])
def test_imports_with_and_without_assertions(flags):
    result = run_python("import kvdt_ingest; assert len(kvdt_ingest.text_links) == 11", *flags)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_second_interpreter_is_refused(config):
    result = run_python(
        f"""
        import kvdt_ingest
        try:
            import _interpreters
        except ImportError:
            raise SystemExit(77)
        interp = _interpreters.create({config!r})
        try:
            failure = _interpreters.run_string(interp, "import kvdt_ingest")
        finally:
            _interpreters.destroy(interp)
        print(failure.type.__name__, failure.msg)
        """
    )
    if result.returncode == 77:
        pytest.skip("no subinterpreter support")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError")
    if config == "legacy":  # the runtime lets it through; the module itself refuses
        assert "only be loaded into one interpreter per process" in result.stdout


# A start-up that failed in another interpreter must leave the module free:
# (a) formats failed there for want of the host modules, (b) kvdt_ingest
# failed there because formats refused that interpreter.
@pytest.mark.parametrize(
    "first, sub_import, later",
    [
        ("", "import dizivovududo.formats", "import dizivovududo.formats"),
        ("import dizivovududo.formats", "import kvdt_ingest", "import kvdt_ingest"),
    ],
    ids=["formats-failed-in-subinterpreter", "ingest-refused-in-subinterpreter"],
)
def test_failed_start_up_in_another_interpreter_claims_nothing(first, sub_import, later):
    result = run_python(
        f"""
        import sys
        try:
            import _interpreters
        except ImportError:
            raise SystemExit(77)
        host = [p for p in sys.path if p.rstrip("/\\\\").endswith("host")]
        assert host
        {first}
        sys.path[:] = [p for p in sys.path if p not in host]
        interp = _interpreters.create("legacy")
        try:
            # The new interpreter builds its path afresh: take the host off it too.
            failure = _interpreters.run_string(
                interp, f"import sys; sys.path[:] = [p for p in sys.path if p not in {{host!r}}]; {sub_import}"
            )
        finally:
            _interpreters.destroy(interp)
        assert failure is not None and failure.type.__name__ in ("ImportError", "ModuleNotFoundError"), failure
        sys.path[:0] = host
        {later}
        import kvdt_ingest
        import pickle
        assert kvdt_ingest.Sub.__module__ == "dizivovududo.formats"
        day = pickle.loads(pickle.dumps(kvdt_ingest.GNR(None, [])))
        assert day.subs == [] and kvdt_ingest.Patient("A", "B", None, 1, None).address.location_name
        print("imported")
        """
    )
    if result.returncode == 77:
        pytest.skip("no subinterpreter support")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("imported")


def _function_objects():
    """Every function object the two modules make, found through their
    namespaces and the classes and properties in them."""
    import dizivovududo.formats as formats

    # Each module has its own copy of the function type.
    function_types = {type(kvdt_ingest.convert_date), type(formats.__pyx_unpickle_GNR)}
    found = {}

    def visit(value, where):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        elif isinstance(value, property):
            value = value.fget
        if type(value) in function_types:
            found[where] = value

    for module in (formats, kvdt_ingest):
        for name, value in vars(module).items():
            visit(value, f"{module.__name__}.{name}")
            if isinstance(value, type) and value.__module__ == module.__name__:
                for member, attr in vars(value).items():
                    visit(attr, f"{module.__name__}.{name}.{member}")
    found["wrap_adt(1)"] = kvdt_ingest.wrap_adt(1)
    return found


def test_every_function_object_has_no_keyword_only_defaults():
    functions = _function_objects()
    # Module functions, handlers, methods, members of the named tuples.
    assert {"kvdt_ingest.handle_0101", "kvdt_ingest.DataManager.read",
            "dizivovududo.formats.Patient.get_age", "dizivovududo.formats.Address.full_street",
            "dizivovududo.formats.Bill.asdict", "dizivovududo.formats.__pyx_unpickle_GNR"} <= functions.keys()
    assert {where: fn.__kwdefaults__ for where, fn in functions.items()} == dict.fromkeys(functions)
