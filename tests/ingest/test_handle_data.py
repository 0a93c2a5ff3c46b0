import gc
import sys

import pytest
from ingest_helpers import StrSub, field, kvdt, records

import kvdt_ingest
from kvdt_ingest import Container, DataManager


@pytest.fixture
def manager():
    return DataManager([], True, False)


def cut(text, manager=None):
    manager = manager or DataManager([], True, False)
    manager.handle_data(text)
    return records(manager)


BASIC = [("8000", "con0"), ("3000", "1"), ("9999", "dropped"), ("8000", "0101"), ("3101", "Müller"), ("3101", "Groß")]
BASIC_RECORDS = [("con0", 1, [("3000", "1")]), ("0101", 4, [("3101", "Müller"), ("3101", "Groß")])]


@pytest.mark.parametrize(
    "end", ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"],
    ids=repr,
)
def test_every_line_boundary(end):
    assert cut(kvdt(*BASIC, end=end)) == BASIC_RECORDS


def test_no_final_line_end_and_empty_lines_count():
    text = "\n".join([field("8000", "con0"), "", field("3000", "1"), "\r\n", field("8000", "besa"), field("0201", "9")])
    # "\r\n" inside the join adds two boundaries around an empty line.
    assert cut(text) == [("con0", 1, [("3000", "1")]), ("besa", 6, [("0201", "9")])]
    assert cut("") == [] and cut("\n\n") == []


@pytest.mark.parametrize(
    "lines, expected",
    [
        # a record type with a trailing blank is not accepted: its fields join the record before
        ([field("8000", "con0"), field("8000", "con0 "), field("3000", "1")], [("con0", 1, [("3000", "1")])]),
        # an "8000" line of seven characters has an empty record type
        ([field("8000", "con0"), "01380000", field("3000", "1")], [("con0", 1, [("3000", "1")])]),
        # a seven-character kept line has empty content; shorter lines never match
        ([field("8000", "con0"), "0123000", "012300", "01"], [("con0", 1, [("3000", "")])]),
        # contents stay as they are
        ([field("8000", "con0"), field("3000", "  1 \t")], [("con0", 1, [("3000", "  1 \t")])]),
        # the length prefix is never read
        (["xyz8000con0", "???3000abc"], [("con0", 1, [("3000", "abc")])]),
        # fields before the first accepted record have no record and are dropped
        ([field("3000", "lost"), field("8000", "hdrg1"), field("3000", "lost"), field("8000", "adt0")], [("adt0", 4, [])]),
    ],
)
def test_cutting_rules(lines, expected):
    assert cut("\n".join(lines)) == expected


def test_record_type_line_is_never_kept(manager, monkeypatch):
    monkeypatch.setattr(kvdt_ingest, "significant", {"8000", "3000"})
    assert cut(kvdt(("8000", "con0"), ("8000", "nope"), ("3000", "1")), manager) == [("con0", 1, [("3000", "1")])]


def test_two_calls_append_and_number_each_text_from_one(manager):
    manager.handle_data(kvdt(("8000", "con0"), ("3000", "1")))
    manager.handle_data(kvdt(("3101", "orphan"), ("8000", "besa"), ("0201", "2")))
    assert records(manager) == [("con0", 1, [("3000", "1")]), ("besa", 2, [("0201", "2")])]


def test_byte_order_mark_hides_the_first_record():
    text = "\ufeff" + kvdt(("8000", "con0"), ("3000", "1"), ("8000", "besa"), ("0201", "2"))
    assert cut(text) == [("besa", 3, [("0201", "2")])]


def test_next_line_character_splits_a_content():
    # b"\x85" decoded as Latin-1 is U+0085, a line boundary.
    text = kvdt(("8000", "con0"), ("3101", "Sch\x85e"), ("3000", "1"))
    assert cut(text) == [("con0", 1, [("3101", "Sch"), ("3000", "1")])]


# A dropped line with one of these forces the text into that str kind.
@pytest.mark.parametrize("marker", ["", "\xe9", "\u20ac", "\U0001d11e"], ids=["ascii", "latin1", "ucs2", "ucs4"])
def test_every_str_kind(marker):
    text = kvdt(
        ("9999", marker), ("8000", "con0"), ("3000", "abc"), ("3101", "Jürgen"), ("3102", "€uro"),
        ("3103", "\U0001d11e"), ("5000", "x"), ("5000", "x"), ("8000", "0101"), ("3000", "abc"),
    )
    result = cut(text)
    assert result == [
        ("con0", 2, [("3000", "abc"), ("3101", "Jürgen"), ("3102", "€uro"), ("3103", "\U0001d11e"), ("5000", "x"), ("5000", "x")]),
        ("0101", 9, [("3000", "abc")]),
    ]
    for _, _, data in result:
        for identifier, content in data:
            # each str has its canonical form: the smallest kind, ASCII marked as such
            assert sys.getsizeof(content) == sys.getsizeof("".join(list(content)))
            assert content.isascii() == all(ord(ch) < 128 for ch in content)
            assert type(content) is str and type(identifier) is str
    # one str per identifier
    assert result[0][2][0][0] is result[1][2][0][0]


def test_records_are_containers_of_the_class_itself(manager, monkeypatch):
    monkeypatch.setattr(kvdt_ingest, "Container", type("Other", (Container,), {}))
    manager.handle_data(kvdt(("8000", "con0")))
    (container,) = manager.containers
    assert type(container) is Container and gc.is_tracked(container)


class Recorder:
    """A membership table with its own `in`."""

    def __init__(self, members):
        self.members = set(members)
        self.asked = []

    def __contains__(self, item):
        self.asked.append(item)
        return item in self.members


def test_tables_are_looked_up_in_the_module(manager, monkeypatch):
    sentences = Recorder({"con0"})
    significant = Recorder({"3000", "ab", "x1y2", ""})
    monkeypatch.setattr(kvdt_ingest, "sentences", sentences)
    monkeypatch.setattr(kvdt_ingest, "significant", significant)
    text = "\n".join(["0013000early", field("8000", "con0"), field("8000", "adt0"), "xyzab", field("x1y2", "v"), "01", field("9999", "z")])
    manager.handle_data(text)
    assert records(manager) == [("con0", 2, [("ab", ""), ("x1y2", "v"), ("", "")])]
    assert sentences.asked == ["con0", "adt0"]
    assert significant.asked == ["3000", "ab", "x1y2", "", "9999"]


@pytest.mark.parametrize(
    "significant, kept",
    [
        ({"3000", "ab12", "80"}, [("3000", "1"), ("ab12", "x"), ("80", "")]),
        (frozenset({"3000"}), [("3000", "1")]),
        ({3000, "3000"}, [("3000", "1")]),  # a member that is no str
        (["3000", "9999"], [("3000", "1"), ("9999", "2")]),
    ],
    ids=["set", "frozenset", "mixed", "list"],
)
def test_significant_of_any_kind(monkeypatch, significant, kept):
    monkeypatch.setattr(kvdt_ingest, "significant", significant)
    text = "\n".join([field("8000", "con0"), field("3000", "1"), field("ab12", "x"), "00180", field("9999", "2")])
    assert cut(text) == [("con0", 1, kept)]


def test_tables_changed_by_a_membership_test_apply_to_the_next_line(manager, monkeypatch):
    class Rebinding(Recorder):
        def __contains__(self, item):
            if item == "con0":
                kvdt_ingest.significant = {"3101"}
            else:
                kvdt_ingest.significant.add("3102")
            return super().__contains__(item)

    monkeypatch.setattr(kvdt_ingest, "significant", {"3000"})
    monkeypatch.setattr(kvdt_ingest, "sentences", Rebinding({"con0", "besa"}))
    text = kvdt(("3000", "a"), ("8000", "con0"), ("3000", "b"), ("3101", "c"), ("8000", "besa"), ("3102", "d"))
    manager.handle_data(text)
    assert records(manager) == [("con0", 2, [("3101", "c")]), ("besa", 5, [("3102", "d")])]


def test_changed_set_applies_to_the_next_call(manager):
    text = kvdt(("8000", "con0"), ("9999", "x"))
    manager.handle_data(text)
    kvdt_ingest.significant.add("9999")
    try:
        manager.handle_data(text)
    finally:
        kvdt_ingest.significant.discard("9999")
    assert records(manager) == [("con0", 1, []), ("con0", 1, [("9999", "x")])]


def test_missing_table_raises_name_error(monkeypatch):
    monkeypatch.delattr(kvdt_ingest, "sentences")
    with pytest.raises(NameError, match="sentences"):
        cut(kvdt(("8000", "con0")))


def test_none_containers_fails_when_a_record_opens(manager):
    manager.containers = None
    manager.handle_data(kvdt(("3000", "1")))  # no record: nothing to append
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'append'$"):
        manager.handle_data(kvdt(("8000", "con0")))


def test_none_data_fails_at_the_next_kept_field(manager, monkeypatch):
    class DropData(Recorder):
        def __contains__(self, item):
            if item == "3101":
                manager.containers[-1].data = None
            return super().__contains__(item)

    monkeypatch.setattr(kvdt_ingest, "significant", DropData({"3000", "3101"}))
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'append'$"):
        manager.handle_data(kvdt(("8000", "con0"), ("3000", "1"), ("3101", "x"), ("3000", "2")))
    # what was appended before the failure stays
    assert [(c.start_hint, c.data) for c in manager.containers] == [("con0", None)]


def test_membership_error_propagates(manager, monkeypatch):
    class Broken:
        def __contains__(self, item):
            raise ZeroDivisionError("contains")

    monkeypatch.setattr(kvdt_ingest, "sentences", Broken())
    with pytest.raises(ZeroDivisionError):
        manager.handle_data(kvdt(("8000", "con0")))
    assert manager.containers == []


def arg_type(got):
    return f"Argument 'file_data' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize(
    "args, kwargs, message, noted",
    [
        ((None,), {}, arg_type("NoneType"), False),
        ((b"0138000con0",), {}, arg_type("bytes"), False),
        ((StrSub("x"),), {}, arg_type("StrSub"), True),
        ((), {}, "handle_data() takes exactly 1 positional argument (0 given)", False),
        (("a", "b"), {}, "handle_data() takes exactly 1 positional argument (2 given)", False),
        ((), {"text": "a"}, "handle_data() takes exactly 1 positional argument (0 given)", False),
    ],
)
def test_argument_errors(manager, args, kwargs, message, noted):
    with pytest.raises(TypeError) as info:
        manager.handle_data(*args, **kwargs)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) == noted
    assert manager.containers == []


def test_keyword_and_unbound_calls(manager):
    assert manager.handle_data(file_data=kvdt(("8000", "con0"))) is None
    DataManager.handle_data(manager, kvdt(("8000", "adt0")))
    assert [c.start_hint for c in manager.containers] == ["con0", "adt0"]
    with pytest.raises(TypeError, match=r"^Argument 'self' has incorrect type \(expected kvdt_ingest.DataManager, got int\)$"):
        DataManager.handle_data(5, "")


def test_no_reference_leak(manager):
    text = kvdt(*BASIC) * 3
    before = sys.getrefcount(text)
    for _ in range(20):
        manager.containers = []
        manager.handle_data(text)
    assert sys.getrefcount(text) == before
