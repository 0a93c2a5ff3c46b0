"""handle_data against a plain-Python reference of the record splitting."""

import sys

from hypothesis import example, given
from hypothesis import strategies as st

import kvdt_ingest
from kvdt_ingest import DataManager


def reference(text, sentences, significant):
    containers = []
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        identifier = line[3:7]
        if identifier == "8000":
            record_type = line[7:]
            if record_type in sentences:
                current = (record_type, number, [])
                containers.append(current)
        elif identifier in significant and current is not None:
            current[2].append((identifier, line[7:]))
    return containers


BOUNDARIES = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029", "\n\r"]
IDENTIFIERS = ["8000", "3000", "5001", "6001", "9999", "80", "300", "ab12", "\u0663\u0660\u0660\u0660"]
RECORD_TYPES = ["con0", "0101", "besa", "sad9", "con0 ", "", "0100", "hdrg1", "\u20ac"]

chars = st.characters(codec=None, exclude_categories=["Cs"])
content = st.text(chars, max_size=12)
kvdt_line = st.one_of(
    st.builds(lambda p, i, c: p + i + c, st.text(chars, min_size=3, max_size=3), st.sampled_from(IDENTIFIERS), content),
    st.builds(lambda p, t: p + "8000" + t, st.text(chars, min_size=3, max_size=3), st.sampled_from(RECORD_TYPES)),
    st.text(chars, max_size=8),
)
kvdt_text = st.builds(
    lambda parts: "".join(line + end for line, end in parts),
    st.lists(st.tuples(kvdt_line, st.sampled_from(BOUNDARIES + [""])), max_size=30),
)


def check(text):
    manager = DataManager([], True, False)
    manager.handle_data(text)
    got = [(c.start_hint, c.start_line, c.data) for c in manager.containers]
    assert got == reference(text, kvdt_ingest.sentences, kvdt_ingest.significant)
    for _, _, data in got:
        for _, value in data:
            assert sys.getsizeof(value) == sys.getsizeof("".join(list(value)))


@given(kvdt_text)
@example("0138000con0\r\n0123000\r\n0133000ab\x85cd\r\n")
@example("0138000con0\n\u2028\n0133000\U0001d11e")
def test_structured_text(text):
    check(text)


@given(st.text(st.characters(codec=None, exclude_categories=["Cs"])))
def test_arbitrary_text(text):
    check(text)


@given(st.text(st.sampled_from("0138\r\n\x85con9 ")))
def test_text_of_few_characters(text):
    check(text)
