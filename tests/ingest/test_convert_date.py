import datetime

import pytest

import kvdt_ingest
from kvdt_ingest import convert_date

PLACEHOLDER = datetime.date(1, 1, 1)


@pytest.mark.parametrize(
    "text, expected",
    [
        # strict parse
        ("20230115", datetime.date(2023, 1, 15)),
        ("2023011", datetime.date(2023, 1, 1)),
        ("2023111", datetime.date(2023, 11, 1)),
        ("20240229", datetime.date(2024, 2, 29)),
        # repair of zero or too large months and days
        ("20230000", datetime.date(2023, 1, 1)),
        ("20231399", datetime.date(2023, 12, 31)),
        ("20231301", datetime.date(2023, 12, 1)),
        ("20231232", datetime.date(2023, 12, 31)),
        ("99999999", datetime.date(9999, 12, 31)),
        ("202301011", datetime.date(2023, 1, 11)),
        ("20230105 ", datetime.date(2023, 1, 5)),
        ("2023 1 5", datetime.date(2023, 1, 5)),
        ("00000000", datetime.date(1, 1, 1)),
        ("20_30105", datetime.date(203, 1, 5)),
        ("2023_1_5", PLACEHOLDER),  # "_1" is no number
        # placeholder
        ("20230230", PLACEHOLDER),
        ("20230431", PLACEHOLDER),
        ("20230229", PLACEHOLDER),
        ("2023-1-5", PLACEHOLDER),
        ("2023", PLACEHOLDER),
        ("", PLACEHOLDER),
        ("abcd0101", PLACEHOLDER),
        ("2023019999999999999", PLACEHOLDER),  # day beyond 32 bits
        ("٢٠٢٣٠١١٥", datetime.date(2023, 1, 15)),  # Unicode digits, read by int()
    ],
)
def test_conversion_stages(text, expected):
    result = convert_date(text)
    assert type(result) is datetime.date
    assert result == expected


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (20230115, "int"), (b"20230115", "bytes")])
def test_argument_must_be_str(value, got):
    with pytest.raises(TypeError) as info:
        convert_date(value)
    assert str(info.value) == f"Argument 'constr' has incorrect type (expected str, got {got})"
    assert not getattr(info.value, "__notes__", None)


def test_str_subclass_refused_with_note():
    class Text(str):
        pass

    with pytest.raises(TypeError) as info:
        convert_date(Text("20230115"))
    assert "got Text" in str(info.value)
    assert info.value.__notes__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: convert_date(), "convert_date() takes exactly 1 positional argument (0 given)"),
        (lambda: convert_date("1", "2"), "convert_date() takes exactly 1 positional argument (2 given)"),
        (lambda: convert_date("1", text="1"), "convert_date() got an unexpected keyword argument 'text'"),
        (lambda: convert_date(text="1"), "convert_date() takes exactly 1 positional argument (0 given)"),
        (lambda: convert_date("1", constr="1"), "convert_date() got multiple values for keyword argument 'constr'"),
    ],
)
def test_call_shape(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_and_attributes():
    assert convert_date(constr="20230115") == datetime.date(2023, 1, 15)
    assert convert_date.__doc__ == "convert_date(str constr: str) -> date"
    assert convert_date.__annotations__ == {"constr": "str", "return": "date"}
    assert convert_date.__module__ == "kvdt_ingest"
    assert convert_date.__qualname__ == "convert_date"
    assert convert_date.__defaults__ is None


def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    class Marker(datetime.date):
        pass

    # The repair and placeholder stages build through the module's `date`.
    monkeypatch.setattr(kvdt_ingest, "date", Marker)
    assert type(convert_date("20231399")) is Marker
    assert type(convert_date("")) is Marker
    assert type(convert_date("20230115")) is datetime.date

    calls = []

    class Strict(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            calls.append((text, fmt))
            return datetime.datetime.strptime(text, fmt)

    monkeypatch.setattr(kvdt_ingest, "datetime", Strict)
    assert convert_date("20230115") == datetime.date(2023, 1, 15)
    assert calls == [("20230115", "%Y%m%d")]
