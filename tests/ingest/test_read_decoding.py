"""DataManager.read() raises for a failed UTF-8 attempt exactly what the
runtime's codecs.decode raises, and hands the decoding to whatever the host
has put in place of the runtime's codecs or codec."""

import codecs
import itertools
import types
import uuid

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import kvdt_ingest
from kvdt_ingest import DataManager


class TextKeeper(DataManager):
    """Keeps the decoded text instead of cutting it into records."""

    def handle_data(self, text):
        self.text = text


def frames(tb):
    """The frames beyond this file's own that an exception passed through."""
    out = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename != __file__:
            out.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def outcome(call):
    """What a call returns, or everything one can see of what it raises."""
    try:
        return "returned", call()
    except Exception as e:
        seen = [type(e), e.args, str(e), getattr(e, "__notes__", None), frames(e.__traceback__), e.__context__]
        if isinstance(e, UnicodeDecodeError):
            seen += [e.encoding, e.object, e.start, e.end, e.reason]
        return "raised", seen


def read_outcome(names, data):
    m = TextKeeper(names, 1, 1)
    m.rawdata = data
    return outcome(lambda: m.read() and m.text)


def no_copy(raised, data):
    """Whether the exception holds the file's bytes themselves, as it does
    when the failure was found without a full decode."""
    seen = raised[1]
    return seen[7] is data and seen[1][1] is data


def decode_outcome(data, name):
    return outcome(lambda: codecs.decode(data, name, "strict"))


UTF8_NAMES = ["utf_8", "utf-8", "UTF8", "u8", "cp65001"]

# Sequences at the edges of what the decoder accepts.
EDGES = [
    b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\xbf", b"\xc2", b"\xc2\x80", b"\xdf\xbf",
    b"\xe0\x80\xaf", b"\xe0\x9f\xbf", b"\xe0\xa0", b"\xe0\xa0\x80", b"\xe2\x82", b"\xe2\x82\xac",
    b"\xed\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf",
    b"\xf0\x80\x80\xaf", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80", b"\xf0\x90\x80\x80", b"\xf0\x9f\x98",
    b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xff",
]

chunk = st.one_of(
    st.text().map(str.encode),
    st.text(st.characters(max_codepoint=0x7F), min_size=8, max_size=40).map(str.encode),
    st.binary(max_size=6),
    st.sampled_from(EDGES),
)
# Joined pieces, cut anywhere near the end so that sequences end early.
mixed_bytes = st.builds(lambda data, cut: data[: max(0, len(data) - cut)],
                        st.lists(chunk, max_size=8).map(b"".join), st.integers(0, 3))


@given(mixed_bytes, st.sampled_from(UTF8_NAMES))
@example(b"abcdefgh\xe2\x82", "utf_8")
@example(b"\xed\xa0\x80abc", "utf-8")
def test_read_fails_or_decodes_as_codecs_decode(data, name):
    got = read_outcome([name], data)
    assert got == decode_outcome(data, name)
    assert got[0] == "returned" or no_copy(got, data)


def test_every_lead_and_second_byte_at_every_distance_from_the_end():
    seconds = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF]
    tails = [b"", b"\x80", b"\x80\x80", b"\x80\x80\x80", b"z", b"\x80z"]
    for prefix, lead, second, tail in itertools.product([b"", b"abcdefghi"], range(0x80, 0x100), seconds, tails):
        for data in (prefix + bytes([lead]), prefix + bytes([lead, second]) + tail):
            got = read_outcome(["utf_8"], data)
            assert got == decode_outcome(data, "utf_8"), data
            assert got[0] == "returned" or no_copy(got, data), data


def test_failure_keeps_the_bytes_object_and_the_first_failure():
    m = DataManager(["utf_8", "ascii"], 1, 1)
    m.rawdata = b"x" * 100 + "Müller".encode("cp1252")
    with pytest.raises(UnicodeDecodeError) as info:
        m.read()
    assert info.value.object is m.rawdata and info.value.args[1] is m.rawdata
    assert (info.value.encoding, info.value.start, info.value.end) == ("utf-8", 101, 102)


def test_failure_inside_a_handled_exception_has_it_as_context():
    data = b"abc\xff"
    try:
        raise KeyError("handled")
    except KeyError as handled:
        got = read_outcome(["utf_8"], data)
        expected = decode_outcome(data, "utf_8")
        assert got[1][5] is handled
    assert got == expected


@pytest.mark.parametrize(
    "names, error",
    [
        (["utf_8", "no such codec"], LookupError),
        (["utf_8", 5], TypeError),
        (["utf_8\0", "latin-1"], ValueError),
        (["utf_8\ud800", "latin-1"], UnicodeEncodeError),
    ],
)
def test_a_later_codec_that_raises_otherwise_ends_read(names, error):
    got = read_outcome(names, b"4142\xff")
    assert got[0] == "raised" and got[1][0] is error


@pytest.mark.parametrize("rebind", ["module", "decode"])
def test_a_rebound_codecs_gets_the_whole_input(monkeypatch, rebind):
    calls = []
    real = codecs.decode

    def decode(data, name, errors):
        calls.append((data, name, errors))
        return real(data, name, errors)

    if rebind == "module":
        fake = types.ModuleType("codecs")
        fake.decode = decode
        monkeypatch.setattr(kvdt_ingest, "codecs", fake)
    else:
        monkeypatch.setattr(codecs, "decode", decode)
    raw = "Müller".encode("latin-1") * 10
    assert read_outcome(["utf_8", "latin-1"], raw) == ("returned", "Müller" * 10)
    assert calls == [(raw, "utf_8", "strict"), (raw, "latin-1", "strict")]
    assert all(data is raw for data, _, _ in calls)


@pytest.fixture
def registered():
    """Registers search functions for names of this test only."""
    added = []

    def register(search):
        codecs.register(search)
        added.append(search)

    yield register
    for search in added:
        codecs.unregister(search)


def test_a_registered_codec_gets_the_whole_input(registered):
    name = f"own_utf8_{uuid.uuid4().hex}"
    calls = []

    def decode(data, errors="strict"):
        calls.append(data)
        return codecs.utf_8_decode(data, errors, True)

    utf8 = codecs.lookup("utf_8")
    own = codecs.CodecInfo(utf8.encode, decode, name=name)
    registered(lambda n: own if n == name else None)
    raw = b"abc\xffdef"
    got = read_outcome([name, "latin-1"], raw)
    assert got == ("returned", raw.decode("latin-1"))
    assert calls == [raw] and calls[0] is raw


def test_a_registered_name_for_the_runtime_codec_fails_as_it_does(registered):
    name = f"alias_utf8_{uuid.uuid4().hex}"
    utf8 = codecs.lookup("utf_8")
    registered(lambda n: utf8 if n == name else None)
    data = b"abc\xe2\x82"
    assert read_outcome([name], data) == decode_outcome(data, name)


def test_an_unknown_name_is_looked_up_once(registered):
    name = f"unknown_{uuid.uuid4().hex}"
    asked = []
    registered(lambda n: asked.append(n))
    got = read_outcome([name, "utf_8"], b"abc")
    assert got[0] == "raised" and got[1][0] is LookupError
    assert asked == [name]


def _recording_code(input, errors="strict"):
    # Runs as the code of encodings.utf_8.decode, in that module's namespace.
    _record(input)  # noqa: F821
    return codecs.utf_8_decode(input, errors, True)


@pytest.mark.parametrize("change", ["codecs.utf_8_decode", "code of encodings.utf_8.decode"])
def test_a_changed_step_from_codecs_to_the_utf8_decoder_gets_the_whole_input(monkeypatch, change):
    """Nothing reports these changes, so a read may not judge the input by a
    window of it: the changed decoder may accept what the runtime's refuses."""
    import encodings.utf_8

    calls = []
    real = codecs.utf_8_decode
    if change == "codecs.utf_8_decode":
        def lenient(data, errors="strict", final=False):
            calls.append(data)
            return real(data, "replace", final)

        monkeypatch.setattr(codecs, "utf_8_decode", lenient)
        expected = "abc\ufffddef"
    else:
        monkeypatch.setattr(encodings.utf_8, "_record", calls.append, raising=False)
        monkeypatch.setattr(encodings.utf_8.decode, "__code__", _recording_code.__code__)
        expected = "abc\xffdef"  # strict as before, so latin-1 decodes it
    raw = b"abc\xffdef"
    assert read_outcome(["utf_8", "latin-1"], raw) == ("returned", expected)
    assert calls and all(data is raw for data in calls)
