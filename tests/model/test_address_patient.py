import datetime
import pickle
from types import SimpleNamespace

import pytest

import dizivovududo.formats as formats
from dizivovududo.formats import Address, Patient
from lookup_setup import cache_sasc

lookup = Address.get_sasc_from_potential_short_text
UNKNOWN = cache_sasc.code_index[999]
BIRTHDAY = datetime.date(1980, 6, 15)


class Digits(str):
    pass


class RecordingLookup:
    """A country lookup that records what it is asked."""

    def __init__(self):
        self.calls = []
        self.index_reads = 0
        outer = self

        class Index:
            def __getitem__(self, key):
                outer.index_reads += 1
                return ("entry", key)

        self.code_index = Index()
        self.merged_lookup = SimpleNamespace(get=self.get)

    def get(self, key, default):
        self.calls.append((key, type(key), default))
        return "found"


@pytest.fixture
def recording(monkeypatch):
    rec = RecordingLookup()
    monkeypatch.setattr(formats, "cache_sasc", rec)
    return rec


@pytest.mark.parametrize(
    "data, key",
    [
        ("0", 0),
        (0, 0),
        ("D", "D"),
        ("007", 7),
        ("129", 129),
        ("\u0661\u0662", 12),  # Arabic-Indic digits are decimal digits
        (" 7", " 7"),
        ("+7", "+7"),
        ("7 ", "7 "),
        ("", ""),
        (Digits("7"), Digits("7")),
        (None, None),
        (UNKNOWN, UNKNOWN),
    ],
)
def test_lookup_key(recording, data, key):
    assert lookup(data) == "found"
    [(passed, passed_type, default)] = recording.calls
    assert passed == key and passed_type is type(key)
    assert default == ("entry", 999)
    # The fallback entry is evaluated whether or not the key is known.
    assert recording.index_reads == 1


@pytest.mark.parametrize(
    "data, expected",
    [
        ("D", cache_sasc.code_index[0]),
        ("0", cache_sasc.code_index[0]),
        (0, cache_sasc.code_index[0]),
        ("00129", cache_sasc.code_index[129]),
        ("F", cache_sasc.code_index[129]),
        ("ZZ", UNKNOWN),
        (" 129", UNKNOWN),
        (Digits("129"), UNKNOWN),
        (12345, UNKNOWN),
        (UNKNOWN, UNKNOWN),
    ],
)
def test_lookup_with_the_host_table(data, expected):
    assert lookup(data) is expected
    assert lookup(data=data) is expected


@pytest.mark.parametrize(
    "data, exc",
    [("\u00bd", ValueError), ("\u00b2", ValueError), ([1], TypeError)],
)
def test_lookup_failures_propagate(data, exc):
    with pytest.raises(exc):
        lookup(data)


def test_lookup_reads_cache_sasc_at_each_call(monkeypatch):
    monkeypatch.setattr(formats, "cache_sasc", SimpleNamespace(code_index={999: "u"}, merged_lookup={"D": "de"}))
    assert lookup("D") == "de" and lookup("X") == "u"
    monkeypatch.setattr(formats, "cache_sasc", SimpleNamespace(code_index={}, merged_lookup={"D": "de"}))
    with pytest.raises(KeyError):
        lookup("D")
    monkeypatch.setattr(formats, "cache_sasc", SimpleNamespace(code_index={999: "u"}))
    with pytest.raises(AttributeError, match="merged_lookup"):
        lookup("D")
    monkeypatch.delattr(formats, "cache_sasc")
    with pytest.raises(NameError, match="cache_sasc"):
        lookup("D")


def test_lookup_signature():
    assert Address(UNKNOWN, 0, "", "", "").get_sasc_from_potential_short_text("D") is cache_sasc.code_index[0]
    with pytest.raises(TypeError, match=r"^get_sasc_from_potential_short_text\(\) takes exactly 1 positional"):
        lookup()
    with pytest.raises(TypeError, match="unexpected keyword argument 'key'"):
        lookup("D", key="D")


def address(sasc=UNKNOWN, postal_code=1067, location="Dresden", street="Hauptstraße", number="5a"):
    return Address(sasc, postal_code, location, street, number)


class Fmt:
    def __format__(self, spec):
        return f"<{spec}>"


@pytest.mark.parametrize(
    "street, number, expected",
    [
        ("Hauptstraße", "5a", "Hauptstraße 5a"),
        ("Weg", 7, "Weg 7"),
        (None, None, "None None"),
        (Fmt(), "", "<> "),
    ],
)
def test_full_street(street, number, expected):
    result = address(street=street, number=number).full_street
    assert type(result) is str and result == expected


@pytest.mark.parametrize(
    "code, expected",
    [
        (1, "N - 1067 Dresden - Hauptstraße 5a"),
        ("x", "N - 1067 Dresden - Hauptstraße 5a"),
        (0, "1067 Dresden - Hauptstraße 5a"),
        ("", "1067 Dresden - Hauptstraße 5a"),
        (None, "1067 Dresden - Hauptstraße 5a"),
    ],
)
def test_full_address(code, expected):
    result = address(sasc=SimpleNamespace(code=code, name="N")).full_address
    assert type(result) is str and result == expected


def test_full_address_with_host_entries():
    assert address(sasc=lookup("D")).full_address == "1067 Dresden - Hauptstraße 5a"
    assert address(sasc=lookup("F"), postal_code=75001, location="Paris").full_address == (
        "Frankreich - 75001 Paris - Hauptstraße 5a"
    )


def test_full_address_failures():
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(AttributeError, match="code"):
        address(sasc=SimpleNamespace(name="N")).full_address
    with pytest.raises(AttributeError, match="name"):
        address(sasc=SimpleNamespace(code=1)).full_address
    with pytest.raises(ZeroDivisionError):
        address(sasc=SimpleNamespace(code=NoTruth(), name="N")).full_address


def test_default_address_is_shared():
    default = Patient._field_defaults["address"]
    assert tuple(default) == (UNKNOWN, 0, "Unbekannter Ort", "Unbekannte Straße", "0")
    assert default.sasc is UNKNOWN and type(default) is Address
    a = Patient("A", "B", BIRTHDAY, 1, None)
    b = Patient(firstname="C", lastname="D", birthday=BIRTHDAY, gender=2, carddate=None)
    assert a.address is b.address is default
    assert a.insuree_id == "" and Patient._field_defaults["insuree_id"] == ""


def patient(firstname="Erika", lastname="Muster", birthday=BIRTHDAY, address=None):
    return Patient(firstname, lastname, birthday, 2, None, address or Patient._field_defaults["address"], "X1")


class Joins:
    def __init__(self, result):
        self.result = result

    def __add__(self, other):
        return self

    def __radd__(self, other):
        return self.result


@pytest.mark.parametrize(
    "lastname, firstname, expected",
    [
        ("Muster", "Erika", "Muster, Erika"),
        ("", "", ", "),
        ("Muster", Joins(None), None),
    ],
)
def test_formatted(lastname, firstname, expected):
    assert patient(firstname=firstname, lastname=lastname).formatted == expected


@pytest.mark.parametrize(
    "lastname, firstname, message",
    [
        ("Muster", Joins(5), "Expected str, got int"),
        ("Muster", Joins(b""), "Expected str, got bytes"),
        (Digits("M"), Joins(Digits("x")), "Expected str, got Digits"),
        (None, "Erika", "unsupported operand"),
        ("Muster", 5, "can only concatenate str"),
    ],
)
def test_formatted_errors(lastname, firstname, message):
    with pytest.raises(TypeError, match=message):
        patient(firstname=firstname, lastname=lastname).formatted


@pytest.mark.parametrize(
    "when, age",
    [
        (datetime.date(2024, 6, 14), 43),
        (datetime.date(2024, 6, 15), 44),
        (datetime.date(1980, 6, 15), 0),
        (datetime.date(1979, 6, 16), 0),
        (datetime.date(1979, 6, 15), -1),
        (datetime.datetime(2024, 6, 15, 8, 30), 44),
    ],
)
def test_get_age(when, age):
    p = patient()
    assert p.get_age(when) == age
    assert p.get_age(relativedate=when) == age


def test_get_age_default_is_the_import_day(monkeypatch):
    (default,) = Patient.get_age.__defaults__
    assert type(default) is datetime.date
    # Taken at import, so never after today.
    assert default <= datetime.date.today()
    p = patient(birthday=datetime.date(default.year - 30, default.month, default.day))
    assert p.get_age() == p.get_age(default) == 30
    # The default is never taken again.
    monkeypatch.setattr(formats, "datetime", None)
    assert p.get_age() == 30
    assert Patient.get_age.__defaults__[0] is default


class FakeDelta:
    def __init__(self, years):
        self.years = years


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "years, expected",
    [(None, None), (3, 3), (2.7, 2), (True, 1), (IntSub(4), 4)],
)
def test_get_age_result_is_an_int(monkeypatch, years, expected):
    seen = []

    def fake(when, birthday):
        seen.append((when, birthday))
        return FakeDelta(years)

    monkeypatch.setattr(formats, "relativedelta", fake)
    result = patient().get_age(datetime.date(2024, 1, 1))
    assert result == expected and type(result) is type(expected)
    assert seen == [(datetime.date(2024, 1, 1), BIRTHDAY)]


@pytest.mark.parametrize("years, name", [("3", "str"), ([3], "list")])
def test_get_age_rejects_other_results(monkeypatch, years, name):
    monkeypatch.setattr(formats, "relativedelta", lambda a, b: FakeDelta(years))
    with pytest.raises(TypeError) as info:
        patient().get_age(datetime.date(2024, 1, 1))
    assert str(info.value) == f"Expected int, got {name}"


def test_get_age_failures(monkeypatch):
    with pytest.raises(TypeError):
        patient().get_age("2024-01-01")
    with pytest.raises(TypeError, match=r"^get_age\(\) takes at most 2 positional arguments \(3 given\)$"):
        patient().get_age(datetime.date(2024, 1, 1), 1)
    monkeypatch.delattr(formats, "relativedelta")
    with pytest.raises(NameError, match="relativedelta"):
        patient().get_age()


def test_asdict():
    own = address(sasc=lookup("F"))
    p = patient(address=own)
    data = p.asdict()
    assert type(data) is dict
    assert list(data) == ["firstname", "lastname", "birthday", "gender", "carddate", "address", "insuree_id"]
    assert data["address"] == {"postal_code": 1067, "location_name": "Dresden", "street": "Hauptstraße",
                               "street_number": "5a"}
    assert data["birthday"] is BIRTHDAY
    assert p.address is own and own.sasc is lookup("F")
    assert data["address"] is not p.asdict()["address"]


def test_asdict_failures():
    p = Patient("A", "B", BIRTHDAY, 1, None, address=None)
    with pytest.raises(AttributeError, match="_asdict"):
        p.asdict()

    class Odd(Patient):
        __slots__ = ()

        def _asdict(self):
            return Mapping()

    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="^Expected dict, got Mapping$"):
        Odd("A", "B", BIRTHDAY, 1, None).asdict()


def test_construction_stores_values_unchanged():
    p = Patient(1, 2, "not a date", "x", 5, "addr", None)
    assert tuple(p) == (1, 2, "not a date", "x", 5, "addr", None)
    a = Address(None, "01067", 3, None, 5)
    assert tuple(a) == (None, "01067", 3, None, 5)


def test_replace_gives_a_changed_copy():
    p = patient()
    changed = p._replace(carddate=datetime.date(2024, 4, 2))
    assert type(changed) is Patient and changed is not p
    assert changed.carddate == datetime.date(2024, 4, 2) and p.carddate is None
    assert changed._replace(carddate=None) == p
    with pytest.raises(AttributeError):
        p.carddate = None


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "value",
    [
        address(sasc=cache_sasc.code_index[129]),
        Patient("Erika", "Muster", BIRTHDAY, 2, datetime.date(2024, 4, 2)),
        Patient("Max", "Muster", BIRTHDAY, 1, None, address(sasc=cache_sasc.code_index[0]), "A123456789"),
    ],
    ids=["address", "patient-default-address", "patient"],
)
def test_pickle_round_trip(protocol, value):
    restored = pickle.loads(pickle.dumps(value, protocol))
    assert type(restored) is type(value) and restored == value
    if isinstance(value, Patient):
        assert type(restored.address) is Address
