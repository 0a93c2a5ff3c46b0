import datetime
import json
import os
import pickle
import subprocess
import sys
import typing
from pathlib import Path
from types import SimpleNamespace

import pytest

import dizivovududo.formats as formats
from dizivovududo.formats import GNR, ICD, Bill, DataContainer, Doctor, OptionalTexts, PatientRecord, Sub

FUNCTION_TYPE = type(formats.__pyx_unpickle_GNR)


def texts(annotations):
    return {k: v.__forward_arg__ for k, v in annotations.items()}


def test_annotations_stay_forward_references():
    for cls in (OptionalTexts, PatientRecord, Doctor, DataContainer):
        for value in cls.__annotations__.values():
            assert type(value) is typing.ForwardRef


OPTIONAL_KEYS = [
    "OP_key",
    "OP_reason",
    "OP_complication",
    "GSNZ",
    "diagnosetype",
    "text",
    "omim",
    "organ",
    "corona",
    "other_doctor_name",
    "transfer_doc_bsnr",
]

DATA_CONTAINER = {
    "doctors": "dict[int, Doctor]",
    "locations": "dict[int, str]",
    "quarters": "list[Quarter]",
    "read_quarters": "set[Quarter]",
    "patients": "dict[patient_ref, Patient]",
    "payers": "dict[int, str]",
    "patient_records": "dict[patient_ref, list[PatientRecord]]",
    "meta": "dict",
    "bills": "list[Bill]",
    "patient_numeric_id_mapping": "Optional[dict[Bill, str]]",
    "insuree_id_mapping": "Optional[dict[Bill, str]]",
    "patient_quarterly_bills": "dict[patient_ref, dict[Quarter, list[Bill]]]",
    "patient_bills": "dict[patient_ref, list[Bill]]",
    "quarterly_bills": "dict[Quarter, list[Bill]]",
    "quarterly_patient_bills": "dict[Quarter, dict[patient_ref, list[Bill]]]",
}


@pytest.mark.parametrize(
    "cls, annotations",
    [
        (OptionalTexts, dict.fromkeys(OPTIONAL_KEYS, "NotRequired[str]")),
        (Doctor, {"name": "str", "raw_name": "str"}),
        (DataContainer, DATA_CONTAINER),
    ],
)
def test_typed_dicts(cls, annotations):
    assert typing.is_typeddict(cls) and cls.__orig_bases__ == (typing.TypedDict,)
    assert cls.__module__ == "dizivovududo.formats" and cls.__qualname__ == cls.__name__
    assert cls.__total__ is True
    assert list(texts(cls.__annotations__).items()) == list(annotations.items())
    made, again = cls(), cls()
    assert made == {} and type(made) is dict and made is not again
    assert getattr(formats, cls.__name__) is cls


def test_doctor_with_a_name_only():
    d = Doctor(name="Dr. A")
    assert d == {"name": "Dr. A"} and type(d) is dict


def test_patient_record():
    assert PatientRecord.__orig_bases__ == (typing.NamedTuple,)
    assert PatientRecord.__module__ == "dizivovududo.formats" and PatientRecord.__qualname__ == "PatientRecord"
    assert PatientRecord._fields == ("category", "text", "doctor", "datetime", "bill")
    assert PatientRecord._field_defaults == {}
    assert texts(PatientRecord.__annotations__) == {
        "category": "str",
        "text": "str",
        "doctor": "int",
        "datetime": "datetime.datetime",
        "bill": "Optional[Bill]",
    }
    r = PatientRecord("note", "text", 1, datetime.datetime(2024, 5, 6, 7, 8), None)
    assert r.date == datetime.date(2024, 5, 6)
    assert pickle.loads(pickle.dumps(r)) == r
    with pytest.raises(TypeError):
        PatientRecord("note", "text", 1, None)
    with pytest.raises(AttributeError):
        r._replace(datetime=None).date


def test_patient_record_date_property():
    prop = vars(PatientRecord)["date"]
    assert type(prop) is property and prop.fset is None
    fn = prop.fget
    assert type(fn) is FUNCTION_TYPE
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("date", "PatientRecord.date", "dizivovududo.formats")
    assert fn.__defaults__ is None and fn.__annotations__ == {} and fn.__doc__ is None
    stamp = SimpleNamespace(date=lambda: "unchecked")
    assert fn(SimpleNamespace(datetime=stamp)) == "unchecked"
    assert fn(self=SimpleNamespace(datetime=stamp)) == "unchecked"
    with pytest.raises(TypeError, match=r"^date\(\) takes exactly 1 positional argument \(0 given\)$"):
        fn()
    with pytest.raises(TypeError, match=r"^date\(\) takes exactly 1 positional argument \(2 given\)$"):
        fn(1, 2)
    with pytest.raises(AttributeError):
        fn(SimpleNamespace(datetime=None))


# --- the extension types ----------------------------------------------------------------

TYPES = [
    (Sub, True, ["__getstate__", "__setstate__", "asdict"],
     ["doctor", "location", "multiplicator", "asv", "nr", "time", "OP_date", "optional_texts"]),
    (GNR, True, ["asdict", "__reduce__", "__setstate__"], ["date", "subs"]),
    (ICD, False, ["asdict", "__reduce__", "__setstate__"], ["code", "confidence", "location", "acute"]),
    (Bill, True, ["__getstate__", "__setstate__", "is_tsvg_with_special_codes", "asdict"],
     ["payer", "cost_object", "transfer_doctor", "transfer_location", "tsvg_code", "go_position", "dmp_marking",
      "adt_code", "subtype", "co_contractor", "is_tsvg", "is_hzv", "is_hzv_pseudo_gnr", "has_asv", "is_skt",
      "icds", "patient", "quarter", "gnrs", "diagtext", "rlv_relevant", "_skt", "appointment_date"]),
]


@pytest.mark.parametrize("cls, gc_type, methods, attributes", TYPES, ids=[t[0].__name__ for t in TYPES])
def test_extension_type(cls, gc_type, methods, attributes):
    assert cls.__module__ == "dizivovududo.formats" and cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert bool(cls.__flags__ & (1 << 10))  # subclassable
    assert bool(cls.__flags__ & (1 << 14)) is gc_type
    assert getattr(formats, cls.__name__) is cls
    own = list(vars(cls))
    assert [n for n in own if n in methods] == methods
    assert [n for n in own if n in attributes] == attributes
    assert "__dict__" not in own and "__weakref__" not in own
    for name in attributes:
        assert type(vars(cls)[name]).__name__ == "getset_descriptor" and vars(cls)[name].__doc__ is None
    with pytest.raises(TypeError):
        cls.asdict = None
    obj = cls.__new__(cls)
    with pytest.raises(AttributeError):
        obj.not_declared = 1


@pytest.mark.parametrize("cls", [Sub, Bill])
def test_sub_and_bill_keep_the_reduction_of_object(cls):
    assert cls.__reduce__ is object.__reduce__ and cls.__reduce_ex__ is object.__reduce_ex__


def test_sub_item_access_slots():
    own = vars(Sub)
    assert "__getitem__" in own and "__len__" not in own and "__iter__" not in own


FUNCTIONS = [
    (Sub, "__getstate__", {}),
    (Sub, "__setstate__", {}),
    (Sub, "asdict", {"return": "dict[str, Any]"}),
    (GNR, "asdict", {"return": "dict[str, Any]"}),
    (ICD, "asdict", {"return": "dict[str, Any]"}),
    (Bill, "__getstate__", {}),
    (Bill, "__setstate__", {}),
    (Bill, "is_tsvg_with_special_codes", {"current_region_special_codes": "dict[str, int]", "return": "bool"}),
    (Bill, "asdict", {"return": "dict[str, Any]"}),
]


@pytest.mark.parametrize("cls, name, annotations", FUNCTIONS, ids=[f"{c.__name__}.{n}" for c, n, _ in FUNCTIONS])
def test_methods_are_function_objects(cls, name, annotations):
    fn = vars(cls)[name]
    assert type(fn) is FUNCTION_TYPE
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"{cls.__name__}.{name}", "dizivovududo.formats")
    assert fn.__defaults__ is None and fn.__doc__ is None
    assert fn.__annotations__ == annotations and list(fn.__annotations__) == list(annotations)
    obj = cls.__new__(cls)
    bound = getattr(obj, name)
    assert bound.__func__ is fn and bound.__self__ is obj
    assert getattr(cls, name) is fn
    # Called unbound it checks self, like the method it replaces.
    with pytest.raises(TypeError, match=f"expected dizivovududo.formats.{cls.__name__}, got int"):
        fn(1, *([{}] if name in ("__setstate__", "is_tsvg_with_special_codes") else []))
    with pytest.raises(TypeError, match=f"^unbound method {cls.__name__}.{name}\\(\\) needs an argument$"):
        fn()


@pytest.mark.parametrize("cls", [Sub, GNR, ICD, Bill])
def test_function_objects_call_like_the_methods_they_replace(cls):
    obj = cls.__new__(cls)
    assert vars(cls)["asdict"](obj) == obj.asdict()
    with pytest.raises(TypeError, match=r"^asdict\(\) takes exactly 0 positional arguments \(1 given\)$"):
        obj.asdict(None)
    with pytest.raises(TypeError, match=r"^asdict\(\) got an unexpected keyword argument 'x'$"):
        obj.asdict(x=1)


def test_unpickling_functions():
    for name in ("__pyx_unpickle_GNR", "__pyx_unpickle_ICD"):
        fn = getattr(formats, name)
        assert type(fn) is FUNCTION_TYPE
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "dizivovududo.formats")
        assert fn.__defaults__ is None and fn.__annotations__ == {}
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_slots():
    assert Bill.__slots__ == (
        "icds",
        "patient",
        "quarter",
        "gnrs",
        "diagtext",
        "rlv_relevant",
        "_skt",
        "appointment_date",
    )
    assert list(vars(Bill)).index("__slots__") > list(vars(Bill)).index("appointment_date")
    assert formats.__slots__ == {"Quarter", "Patient", "Bill", "GNR", "Sub", "ICD", "Address"}


def test_names_are_bound_in_start_up_order():
    # A fresh interpreter: tests here rebind module globals.
    code = "import json, dizivovududo.formats as f; print(json.dumps(list(vars(f))))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    names = json.loads(out.stdout)
    order = ["Sub", "GNR", "ICD", "Bill", "datetime", "Patient", "OptionalTexts", "PatientRecord", "Doctor",
             "DataContainer", "__pyx_unpickle_GNR", "__pyx_unpickle_ICD"]
    assert [n for n in names if n in order] == order
    assert names[-2:] == ["__pyx_unpickle_GNR", "__pyx_unpickle_ICD"]


def test_types_outlive_a_failed_start_up(tmp_path):
    # The host module grabs the types from the half-built module and fails
    # the import; the types keep working, on the namespace of the import
    # that succeeds later.
    host = Path(__file__).resolve().parents[2] / "host"
    (tmp_path / "lookup_setup.py").write_text(
        "import sys\n"
        "m = sys.modules['dizivovududo.formats']\n"
        "sys.modules['__main__'].grabbed = (m.Sub, m.Bill, m.GNR)\n"
        "raise RuntimeError('host not ready')\n",
        encoding="utf-8",
    )
    code = f"""
import gc, json, sys
sys.path.insert(0, {str(tmp_path)!r})
try:
    import dizivovududo.formats
except RuntimeError:
    pass
Sub, Bill, GNR = grabbed
gc.collect()
results = []
for call in (lambda: Sub("1", 1, 2, 3, None, 4), lambda: Bill(adt_code=3).is_hzv,
             lambda: GNR(None).__reduce__()):
    try:
        call()
    except NameError as exc:
        results.append(str(exc))
sys.path.remove({str(tmp_path)!r})
sys.path.insert(0, {str(host)!r})
import dizivovududo.formats as formats
results.append([formats.Sub is Sub, Sub("1", 1, 2, 3, None, 4).optional_texts, Bill(adt_code=3).is_hzv,
                GNR(None).__reduce__()[0] is formats.__pyx_unpickle_GNR])
print(json.dumps(results))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if Path(p).resolve() != host.resolve()))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [
        "name 'OptionalTexts' is not defined",
        "name 'HZV_types' is not defined",
        "name '__pyx_unpickle_GNR' is not defined",
        [True, {}, True, True],
    ]
