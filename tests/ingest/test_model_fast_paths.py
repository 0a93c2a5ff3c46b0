"""The reader builds Address and Patient tuples and replaces card dates
directly while the model's classes are unchanged; any change by the host
must be honoured from the next use on."""

import gc

import pytest

import kvdt_ingest
from handler_helpers import case, manager
from ingest_helpers import run_python

PAIRS = [("3000", "17"), ("3101", "Muster"), ("3102", "Erika"), ("3103", "19800615"), ("3110", "W"),
         ("3112", "01067"), ("3113", "Dresden"), ("3107", "Hauptstr."), ("3109", "5a"), ("3114", "D"),
         ("4109", "20240210"), ("4111", "104")]


def test_direct_tuples_are_what_the_classes_make():
    m = manager()
    case(m, *PAIRS)
    patient = m.datacontainer["patients"]["17"]
    address = patient.address
    assert type(address) is kvdt_ingest.Address and type(patient) is kvdt_ingest.Patient
    assert address == kvdt_ingest.Address(*address) and patient == kvdt_ingest.Patient(*patient)
    assert gc.is_tracked(address) and gc.is_tracked(patient)
    m.datacontainer["bills"].clear()
    m.carddateregister["17"] = kvdt_ingest.convert_date("20240301")
    m.datacontainer["bills"].append(None)  # lets convert() end without case records
    m.convert()
    replaced = m.datacontainer["patients"]["17"]
    assert type(replaced) is kvdt_ingest.Patient and replaced == patient._replace(carddate=replaced.carddate)
    assert str(replaced.carddate) == "2024-03-01"


def test_rebound_classes_are_called(monkeypatch):
    made = []

    class Address(kvdt_ingest.Address):
        def __new__(cls, *items):
            made.append("address")
            return super().__new__(cls, *items)

    class Patient(kvdt_ingest.Patient):
        def __new__(cls, *items):
            made.append("patient")
            return super().__new__(cls, *items)

        def _replace(self, **changes):
            made.append("replace")
            return super()._replace(**changes)

    monkeypatch.setattr(kvdt_ingest, "Address", Address)
    monkeypatch.setattr(kvdt_ingest, "Patient", Patient)
    m = manager()
    case(m, *PAIRS)
    patient = m.datacontainer["patients"]["17"]
    assert type(patient) is Patient and type(patient.address) is Address
    m.convert()
    assert type(m.datacontainer["patients"]["17"]) is Patient
    assert made == ["address", "patient", "replace"]


# A script's tail: one case record converted, its Patient as `p`.
CONVERT_ONE_CASE = """
        m = kvdt_ingest.DataManager([], 1, 0)
        c = kvdt_ingest.Container("0101", 1)
        c.data.extend([("3000", "17"), ("3101", "Muster"), ("4109", "20240210")])
        kvdt_ingest.handle_010_(m, c)
        m.convert()
        p = m.datacontainer["patients"]["17"]
        assert type(p) is formats.Patient and str(p.carddate) == "2024-02-10", p
"""

# Changes to the model's classes themselves are for good, so each runs in a
# fresh interpreter. Each change keeps the class's result but records that it
# ran, or makes the result differ.
CHANGES = {
    "Address.__new__": """
        orig = formats.Address.__new__
        formats.Address.__new__ = lambda cls, *items: (calls.append("new"), orig(cls, *items))[1]
    """,
    "Patient._replace": """
        orig = formats.Patient._replace
        formats.Patient._replace = lambda self, **kw: (calls.append("replace"), orig(self, **kw))[1]
    """,
    "Patient._make": """
        orig = formats.Patient._make
        formats.Patient._make = classmethod(lambda cls, it: (calls.append("make"), orig(it))[1])
    """,
    "Patient.__new__.__code__": """
        # The swapped code runs in the namespace of the generated __new__.
        def shouting(_cls, firstname, lastname, *rest):
            return _tuple_new(_cls, (firstname, lastname.upper(), *rest))
        formats.Patient.__new__.__code__ = shouting.__code__
    """,
    "namespace of __new__": """
        new = formats.Address.__new__
        real = new.__globals__["_tuple_new"]
        new.__globals__["_tuple_new"] = lambda cls, items: (calls.append("tuple_new"), real(cls, items))[1]
    """,
    # Nothing reports these: the function inside a staticmethod or
    # classmethod swapped in place, and a closure cell rebound.
    "function of the Address.__new__ staticmethod": """
        formats.Address.__dict__["__new__"].__init__(
            lambda cls, *items: (calls.append("new"), tuple.__new__(cls, items))[1])
    """,
    "function of the Patient.__new__ staticmethod": """
        formats.Patient.__dict__["__new__"].__init__(
            lambda cls, *items: (calls.append("new"), tuple.__new__(cls, items))[1])
    """,
    "function of the Patient._make classmethod": """
        formats.Patient.__dict__["_make"].__init__(
            lambda cls, it: (calls.append("make"), tuple.__new__(cls, it))[1])
    """,
    "cell _map of Patient._replace": """
        cell = formats.Patient._replace.__closure__[
            formats.Patient._replace.__code__.co_freevars.index("_map")]
        cell.cell_contents = lambda *args: (calls.append("map"), map(*args))[1]
    """,
    "cell tuple_new of Patient._make": """
        make = formats.Patient._make.__func__
        cell = make.__closure__[make.__code__.co_freevars.index("tuple_new")]
        cell.cell_contents = lambda cls, it: (calls.append("tuple_new"), tuple.__new__(cls, it))[1]
    """,
    "cell _len of Patient._make": """
        make = formats.Patient._make.__func__
        cell = make.__closure__[make.__code__.co_freevars.index("_len")]
        cell.cell_contents = lambda result: (calls.append("len"), len(result))[1]
    """,
}


@pytest.mark.parametrize("before_start_up", [False, True], ids=["after start-up", "before start-up"])
@pytest.mark.parametrize("change", CHANGES, ids=list(CHANGES))
def test_changed_model_classes_are_called(change, before_start_up):
    change = CHANGES[change]
    result = run_python(
        """
        import dizivovududo.formats as formats
        calls = []
        """
        + (change if before_start_up else "")
        + """
        import kvdt_ingest
        """
        + ("" if before_start_up else change)
        + CONVERT_ONE_CASE
        + """
        assert calls or p.lastname == "MUSTER", p
        """
    )
    assert result.returncode == 0, result.stderr


def test_a_rebinding_during_a_record_applies_to_the_next_use(monkeypatch):
    """A warning handler that rebinds Sub and text_datahints between two fee
    entries of one record: the second entry sees both."""
    import logging

    import dizivovududo.formats as formats

    class Sub(formats.Sub):
        pass

    class Rebind(logging.Handler):
        def emit(self, record):
            monkeypatch.setattr(kvdt_ingest, "Sub", Sub)
            monkeypatch.setattr(kvdt_ingest, "text_datahints", set())

    handler = Rebind()
    logger = logging.getLogger("Parser")
    logger.addHandler(handler)
    try:
        m = manager(header=[])
        bill = case(m, ("5000", "20240105"), ("5001", "01100"), ("5009", "first"), ("5098", "4711"),
                    ("5001", "01101"), ("5009", "second"))
    finally:
        logger.removeHandler(handler)
    first, second = bill.gnrs[0].subs
    assert type(first) is formats.Sub and first.optional_texts == {"text": "first"}
    assert type(second) is Sub and second.optional_texts == {}


def test_subclasses_bound_in_the_namespace_are_built_and_set_generically(monkeypatch):
    import dizivovududo.formats as formats

    seen = []

    class Sub(formats.Sub):
        @property
        def location(self):
            return super().location

        @location.setter
        def location(self, value):
            seen.append(("location", value))
            formats.Sub.location.__set__(self, value)

    class ICD(formats.ICD):
        def __setattr__(self, name, value):
            seen.append((name, value))
            super().__setattr__(name, value)

    class GNR(formats.GNR):
        pass

    class Bill(formats.Bill):
        pass

    for cls in (Sub, ICD, GNR, Bill):
        monkeypatch.setattr(kvdt_ingest, cls.__name__, cls)
    m = manager(header=[("0201", "77")])
    bill = case(m, ("6001", "A00"), ("6003", "V"), ("5000", "20240105"), ("5001", "01100"), ("5098", "77"))
    assert type(bill) is Bill and type(bill.icds[0]) is ICD and type(bill.gnrs[0]) is GNR
    assert type(bill.gnrs[0].subs[0]) is Sub and bill.gnrs[0].subs[0].location == 77
    assert ("confidence", "V") in seen and ("location", 77) in seen


@pytest.mark.parametrize("kind", ["add_dict_watcher", "add_type_watcher"])
def test_without_free_watcher_slots_everything_is_called(kind):
    result = run_python(
        f"""
        try:
            import _testcapi
        except ImportError:
            raise SystemExit(77)
        added = 0
        while True:
            try:
                getattr(_testcapi, {kind!r})(0)
            except RuntimeError:
                break
            added += 1
        assert added
        import dizivovududo.formats as formats
        import kvdt_ingest
        """
        + CONVERT_ONE_CASE
        + """
        assert p.lastname == "Muster"
        kvdt_ingest.Patient = type("Person", (formats.Patient,), {})
        kvdt_ingest.handle_010_(m, c)
        assert type(m.datacontainer["patients"]["17"]).__name__ == "Person"
        """
    )
    if result.returncode == 77:
        pytest.skip("no _testcapi")
    assert result.returncode == 0, result.stderr


def test_a_result_entry_replaced_during_a_record_is_used_from_then_on():
    """A warning handler that replaces the result's "locations": the next
    unknown site of the same record lands in the new dictionary."""
    import logging

    replacement = {}

    class Replace(logging.Handler):
        def emit(self, record):
            m.datacontainer["locations"] = replacement

    handler = Replace()
    logger = logging.getLogger("Parser")
    logger.addHandler(handler)
    try:
        m = manager(header=[])
        case(m, ("5000", "20240105"), ("5001", "01100"), ("5098", "11"), ("5001", "01101"), ("5098", "22"))
    finally:
        logger.removeHandler(handler)
    assert replacement == {22: "Fehler in Datenquelle"}


def test_a_short_patient_of_the_class_is_replaced_as_the_class_does():
    """A Patient made by tuple.__new__ with too few fields: its _replace
    fails with the class's own TypeError, which convert passes on."""
    m = manager()
    case(m, *PAIRS)
    short = tuple.__new__(kvdt_ingest.Patient, ("Erika", "Muster"))
    m.datacontainer["patients"]["17"] = short
    with pytest.raises(TypeError, match="Expected 7 arguments, got 2"):
        m.convert()


def test_an_instance_dict_as_result_with_entries_replaced_mid_record():
    """The result is an object's __dict__, and a warning handler replaces two
    of its entries by attribute assignment, which the runtime need not report
    to anyone watching the dict. The conversion must neither touch the freed
    dictionaries (malloc_debug fills them with garbage) nor write into them:
    it ends as the plain-Python handlers end."""
    result = run_python(
        """
        import gc, logging
        import convert_reference, kvdt_ingest
        from ingest_helpers import make_kvdt, result_of

        # No site or doctor in the header: every fee entry warns about both.
        lines = make_kvdt(cases=40, seed=3).decode("iso8859_15").splitlines()
        text = "\\r\\n".join(line for line in lines if line[3:7] not in ("0201", "0212"))

        def run(convert):
            class Holder:
                pass
            holder = Holder()
            class Replace(logging.Handler):
                def emit(self, record):
                    holder.doctors = dict(holder.doctors)
                    holder.locations = dict(holder.locations)
            handler = Replace()
            logger = logging.getLogger("Parser")
            logger.addHandler(handler)
            logger.propagate = False
            try:
                m = kvdt_ingest.DataManager([], True, False)
                m.handle_data(text)
                holder.__dict__.update(m.datacontainer)
                m.datacontainer = holder.__dict__
                convert(m)
            finally:
                logger.removeHandler(handler)
            gc.collect()
            return result_of(m)

        fast = run(kvdt_ingest.DataManager.convert)
        plain = run(convert_reference.convert)
        assert fast == plain
        assert len(fast["rest"]["doctors"]) > 1 and len(fast["rest"]["locations"]) > 1, fast["rest"]
        """,
        env={"PYTHONMALLOC": "malloc_debug"},
    )
    assert result.returncode == 0, result.stderr


def test_a_rebinding_while_a_global_is_looked_up_applies_to_the_next_use():
    """A key of the namespace whose __eq__ rebinds Patient, met by every
    lookup of Patient: each record must use what its own lookup found."""
    result = run_python(
        """
        import dizivovududo.formats as formats
        import kvdt_ingest
        from ingest_helpers import make_kvdt

        namespace = vars(kvdt_ingest)
        rebound, busy = [], []

        class Colliding(str):
            def __hash__(self):
                return hash("Patient")

            def __eq__(self, other):
                if not busy:  # the store below compares with this key too
                    busy.append(True)
                    rebound.append(type(f"Patient{len(rebound)}", (formats.Patient,), {}))
                    namespace["Patient"] = rebound[-1]
                    busy.clear()
                return False

        # Behind the colliding key in the probe order, so that every lookup
        # of "Patient" compares with it first.
        original = namespace.pop("Patient")
        namespace[Colliding("x")] = None
        namespace["Patient"] = original

        m = kvdt_ingest.DataManager(["iso8859_15"], True, False)
        m.rawdata = make_kvdt(cases=5)
        m.read()
        m.convert()
        busy.append(True)  # the checks below look Patient up too
        made = [type(m.datacontainer["patients"][str(n)]) for n in range(1, 6)]
        assert len(set(made)) == 5 and all(cls in rebound for cls in made), made
        assert made[-1] is namespace["Patient"], (made, namespace["Patient"])
        """
    )
    assert result.returncode == 0, result.stderr


def test_the_tuples_of_a_file_are_built_without_running_the_classes_python_code():
    """The shortcuts are on in a build as it is installed: none of the
    generated functions of Address and Patient runs during a conversion."""
    result = run_python(
        """
        import sys
        import dizivovududo.formats as formats
        import kvdt_ingest
        from ingest_helpers import make_kvdt

        m = kvdt_ingest.DataManager(["iso8859_15"], True, False)
        m.rawdata = make_kvdt(cases=20)
        m.read()
        generated = {formats.Address.__new__.__code__, formats.Patient.__new__.__code__,
                     formats.Patient._replace.__code__, formats.Patient._make.__func__.__code__}
        ran = []
        sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code in generated
                       and ran.append(frame.f_code.co_name))
        try:
            m.convert()
        finally:
            sys.setprofile(None)
        assert len(m.datacontainer["bills"]) == 20 and not ran, ran
        """
    )
    assert result.returncode == 0, result.stderr
