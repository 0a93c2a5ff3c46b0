import datetime
import json
import os
import subprocess
import sys
import textwrap
import typing
from pathlib import Path

import lookup_setup
import pytest
import refdata
from dateutil.relativedelta import relativedelta

import dizivovududo.formats as formats
from dizivovududo.formats import Address, Patient, Quarter

HOST = Path(__file__).resolve().parents[2] / "host"
# Where this test run imports the package from (a build tree or site-packages).
PACKAGE_ROOT = Path(formats.__file__).resolve().parents[1]


def texts(annotations):
    # NamedTuple keeps each annotation text as a forward reference.
    return {k: getattr(v, "__forward_arg__", v) for k, v in annotations.items()}


@pytest.mark.parametrize(
    "cls, annotations, defaults",
    [
        (Quarter, {"year": "int", "quarter": "int"}, {}),
        (
            Address,
            {
                "sasc": "cache_sasc.SASC",
                "postal_code": "int",
                "location_name": "str",
                "street": "str",
                "street_number": "str",
            },
            {},
        ),
        (
            Patient,
            {
                "firstname": "str",
                "lastname": "str",
                "birthday": "datetime.date",
                "gender": "int",
                "carddate": "Optional[datetime.date]",
                "address": "Address",
                "insuree_id": "str",
            },
            {"address": Patient._field_defaults["address"], "insuree_id": ""},
        ),
    ],
)
def test_classes_are_named_tuples(cls, annotations, defaults):
    assert cls.__orig_bases__ == (typing.NamedTuple,)
    assert cls.__bases__ == (tuple,)
    assert cls.__module__ == "dizivovududo.formats"
    assert cls.__qualname__ == cls.__name__
    assert texts(cls.__annotations__) == annotations
    assert cls._fields == tuple(annotations)
    assert cls._field_defaults == defaults
    assert getattr(formats, cls.__name__) is cls


MEMBERS = [
    # class, member, wrapper, defaults, annotations
    (Quarter, "__sub__", None, None, {}),
    (Quarter, "__add__", None, None, {}),
    (Quarter, "_earlier_quarter", None, (1,), {"return": "Quarter"}),
    (Quarter, "_next_quarter", None, (1,), {"return": "Quarter"}),
    (
        Address,
        "get_sasc_from_potential_short_text",
        staticmethod,
        None,
        {"data": "int | str", "return": "cache_sasc.SASC"},
    ),
    (Address, "full_street", property, None, {"return": "str"}),
    (Address, "full_address", property, None, {"return": "str"}),
    (Patient, "formatted", property, None, {"return": "str"}),
    (
        Patient,
        "get_age",
        None,
        Patient.get_age.__defaults__,
        {"relativedate": "datetime.date", "return": "int"},
    ),
    (Patient, "asdict", None, None, {"return": "dict[str, Any]"}),
]


@pytest.mark.parametrize(
    "cls, member, wrapper, defaults, annotations", MEMBERS, ids=[f"{c.__name__}.{m}" for c, m, *_ in MEMBERS]
)
def test_member_functions(cls, member, wrapper, defaults, annotations):
    raw = vars(cls)[member]
    if wrapper is None:
        fn = raw
    else:
        assert type(raw) is wrapper
        fn = raw.fget if wrapper is property else raw.__func__
    assert fn.__name__ == member
    assert fn.__qualname__ == f"{cls.__name__}.{member}"
    assert fn.__module__ == "dizivovududo.formats"
    assert fn.__defaults__ == defaults
    assert fn.__annotations__ == annotations
    expected_doc = 'Input: 0 or "D" or "0" -> SASC.' if member == "get_sasc_from_potential_short_text" else None
    assert fn.__doc__ == expected_doc


def test_members_are_added_in_order_and_bind_like_functions():
    for cls in (Quarter, Address, Patient):
        own = [m for c, m, *_ in MEMBERS if c is cls]
        assert [name for name in vars(cls) if name in own] == own
    p = Patient("A", "B", datetime.date(2000, 1, 1), 1, None)
    bound = p.get_age
    assert bound.__self__ is p and bound.__func__ is vars(Patient)["get_age"]
    assert Patient.get_age(p, datetime.date(2010, 1, 1)) == 10
    assert Address.get_sasc_from_potential_short_text is vars(Address)["get_sasc_from_potential_short_text"].__func__


def test_get_age_default_is_a_date_of_the_import():
    (default,) = Patient.get_age.__defaults__
    assert type(default) is datetime.date and default <= datetime.date.today()


def test_module_globals():
    assert formats.datetime is datetime
    for name in ("Union", "NamedTuple", "Optional", "TypedDict", "NotRequired", "Any"):
        assert getattr(formats, name) is getattr(typing, name)
    assert formats.relativedelta is relativedelta
    assert formats.cache_sasc is lookup_setup.cache_sasc
    assert formats.skt_indicating_iknr is refdata.skt_indicating_iknr
    assert formats.HZV_types is refdata.HZV_types
    assert formats.__slots__ == {"Quarter", "Patient", "Bill", "GNR", "Sub", "ICD", "Address"}
    assert formats.patient_ref == typing.Union[str, tuple]
    assert formats.__doc__ is None


# --- import-time behaviour, each in a fresh interpreter ----------------------

REFDATA = 'skt_indicating_iknr = {1}\nHZV_types = {3, 4}\ngender_matrix = {"U": 0}\n'
LOOKUP_SETUP = (HOST / "lookup_setup.py").read_text(encoding="utf-8")


def run(tmp_path, code, *path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in (*path, PACKAGE_ROOT))
    env.pop("PYTHONSTARTUP", None)
    script = "import json, sys, importlib\n" + textwrap.dedent(code)
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def failed_import():
    return """
    def try_import():
        try:
            importlib.import_module("dizivovududo.formats")
        except BaseException as exc:
            return [type(exc).__name__, str(exc), "dizivovududo.formats" in sys.modules]
        return None
    """


@pytest.mark.parametrize(
    "module, source, name",
    [
        ("refdata", "skt_indicating_iknr = {1}\n", "HZV_types"),
        ("refdata", "HZV_types = {1}\n", "skt_indicating_iknr"),
        ("lookup_setup", "code_index = {}\n", "cache_sasc"),
    ],
)
def test_a_missing_name_fails_the_import(tmp_path, module, source, name):
    (tmp_path / f"{module}.py").write_text(source, encoding="utf-8")
    result = run(tmp_path, failed_import() + "print(json.dumps(try_import()))", tmp_path, HOST)
    assert result == ["ImportError", f"cannot import name {name}", False]


@pytest.mark.parametrize("missing", ["lookup_setup", "refdata"])
def test_a_missing_module_fails_until_it_is_there(tmp_path, missing):
    files = {"lookup_setup": LOOKUP_SETUP, "refdata": REFDATA}
    for module, source in files.items():
        if module != missing:
            (tmp_path / f"{module}.py").write_text(source, encoding="utf-8")
    code = failed_import() + f"""
    first = try_import()
    with open({str(tmp_path / (missing + ".py"))!r}, "w", encoding="utf-8") as f:
        f.write({files[missing]!r})
    importlib.invalidate_caches()
    second = try_import()
    from dizivovududo.formats import Quarter, Patient
    print(json.dumps([first, second, list(Quarter(2020, 4) + 1), Patient._field_defaults["address"].street]))
    """
    first, second, stepped, street = run(tmp_path, code, tmp_path)
    assert first == ["ModuleNotFoundError", f"No module named '{missing}'", False]
    assert second is None
    assert stepped == [2021, 1] and street == "Unbekannte Straße"


def test_start_up_runs_once(tmp_path):
    # A country lookup that counts the reads of its unknown entry: the
    # start-up reads it once, for the default address.
    (tmp_path / "lookup_setup.py").write_text(
        textwrap.dedent(
            """
            from types import SimpleNamespace
            reads = 0
            class Index(dict):
                def __getitem__(self, key):
                    global reads
                    reads += 1
                    return dict.__getitem__(self, key)
            cache_sasc = SimpleNamespace(code_index=Index({999: "unknown"}), merged_lookup={})
            """
        ),
        encoding="utf-8",
    )
    code = """
    import lookup_setup
    import dizivovududo.formats as first
    reads = lookup_setup.reads
    import dizivovududo.formats as again
    quarter, default_date = first.Quarter, first.Patient.get_age.__defaults__
    del sys.modules["dizivovududo.formats"]
    third = importlib.import_module("dizivovududo.formats")
    print(json.dumps([
        reads, lookup_setup.reads, first is again is third, third.Quarter is quarter,
        third.Patient.get_age.__defaults__ is default_date, sys.modules["dizivovududo.formats"] is first,
    ]))
    """
    assert run(tmp_path, code, tmp_path, HOST) == [1, 1, True, True, True, True]


def test_failed_start_up_leaves_nothing_and_runs_again(tmp_path):
    # The unknown entry is missing at the first import; the lookup grabs the
    # half-built classes on the way, as a hostile host could.
    (tmp_path / "lookup_setup.py").write_text(
        textwrap.dedent(
            """
            import sys
            from types import SimpleNamespace
            grabbed = []
            class Index(dict):
                def __missing__(self, key):
                    module = sys.modules["dizivovududo.formats"]
                    grabbed.append((module, module.Quarter, module.Address))
                    raise KeyError(key)
            cache_sasc = SimpleNamespace(code_index=Index(), merged_lookup={})
            """
        ),
        encoding="utf-8",
    )
    code = failed_import() + """
    import gc
    import lookup_setup
    first = try_import()
    old_module, old_quarter, old_address = lookup_setup.grabbed[0]
    lookup_setup.cache_sasc.code_index[999] = "unknown"
    second = try_import()
    import dizivovududo.formats as formats
    del old_module
    gc.collect()
    # The classes of the failed start-up still work on their own namespace.
    old_step = old_quarter(2020, 4) + 1
    print(json.dumps([
        first, second, formats.Quarter is not old_quarter, list(old_step), type(old_step) is old_quarter,
        old_address.get_sasc_from_potential_short_text("X"), formats.Patient._field_defaults["address"].sasc,
    ]))
    """
    first, second, fresh, old_step, old_type, old_lookup, sasc = run(tmp_path, code, tmp_path, HOST)
    assert first == ["KeyError", "999", False]
    assert second is None
    assert fresh and old_step == [2021, 1] and old_type
    assert old_lookup == "unknown" and sasc == "unknown"


def test_host_modules_are_imported_in_order(tmp_path):
    (tmp_path / "lookup_setup.py").write_text(
        'import sys\nseen = sorted(m for m in ("dateutil.relativedelta", "refdata") if m in sys.modules)\n'
        + LOOKUP_SETUP,
        encoding="utf-8",
    )
    (tmp_path / "refdata.py").write_text(
        'import sys\nseen = "lookup_setup" in sys.modules\n' + REFDATA, encoding="utf-8"
    )
    code = """
    import dizivovududo.formats
    import lookup_setup, refdata
    print(json.dumps([lookup_setup.seen, refdata.seen]))
    """
    assert run(tmp_path, code, tmp_path) == [["dateutil.relativedelta"], True]


def test_module_globals_are_bound_in_start_up_order(tmp_path):
    # Tests that rebind globals move them in the namespace: look at a fresh one.
    order = [
        "datetime",
        "Union",
        "NamedTuple",
        "Optional",
        "TypedDict",
        "NotRequired",
        "Any",
        "relativedelta",
        "cache_sasc",
        "skt_indicating_iknr",
        "HZV_types",
        "__slots__",
        "patient_ref",
        "Quarter",
        "Address",
        "Patient",
    ]
    code = """
    import dizivovududo.formats as formats
    print(json.dumps(list(vars(formats))))
    """
    names = run(tmp_path, code, HOST)
    assert [name for name in names if name in order] == order
