"""Damaged billing files: whatever the damage, a read and a conversion end in
a result or in an ordinary exception, never in a crash."""

from hypothesis import example, given, settings, strategies as st

import kvdt_ingest
from ingest_helpers import make_kvdt, result_of

LINES = make_kvdt(400, seed=7).decode("iso8859_15").splitlines()

damage = st.one_of(
    st.tuples(st.just("drop"), st.integers(0, len(LINES) - 1)),
    st.tuples(st.just("copy"), st.integers(0, len(LINES) - 1), st.integers(0, len(LINES) - 1)),
    st.tuples(st.just("cut"), st.integers(0, len(LINES) - 1), st.integers(0, 12)),
    st.tuples(
        st.just("char"),
        st.integers(0, len(LINES) - 1),
        st.integers(0, 40),
        st.sampled_from(["", "0", "9", "x", " ", "-", "_", "\x85", "ä", "²", "\u2028"]),
    ),
)


def apply(lines, step):
    kind, i, *rest = step
    if kind == "drop":
        del lines[i]
    elif kind == "copy":
        lines.insert(rest[0], lines[i])
    elif kind == "cut":
        lines[i] = lines[i][: rest[0]]
    else:
        pos, text = rest
        lines[i] = lines[i][:pos] + text + lines[i][pos + 1 :]


@given(st.lists(damage, max_size=25), st.booleans(), st.booleans())
def test_damaged_file_reads_and_converts_or_raises(steps, grab_ids, latest):
    lines = list(LINES)
    for step in steps:
        if lines:
            apply(lines, (step[0], min(step[1], len(lines) - 1), *step[2:]))
    manager = kvdt_ingest.DataManager(["utf_8"], grab_ids, latest)
    manager.rawdata = "\r\n".join(lines).encode("utf_8")
    assert manager.read() is True
    try:
        manager.convert()
    except Exception as error:
        notes = getattr(error, "__notes__", [])
        # Only the reader's own verdict comes without a note naming the record.
        assert notes or str(error) == "No bills found, likely invalid file. Aborting..."
        if notes:
            assert notes[-1].startswith("Error handling ")
    else:
        assert manager.datacontainer["bills"]


def converted(text: str, grab_ids: bool, latest: bool, convert):
    manager = kvdt_ingest.DataManager([], grab_ids, latest)
    manager.handle_data(text)
    try:
        convert(manager)
    except Exception as error:
        return result_of(manager), type(error), getattr(error, "__notes__", None)
    return result_of(manager), None, None


@settings(max_examples=40)
@given(st.lists(damage, max_size=25), st.booleans(), st.booleans())
# The quarter field of the "adt0" record ("9204", line 21): left empty, it
# fails on the quarter digit before the year is read; grown to an 11-digit
# year, it fails on the 32-bit range.
@example(steps=[("cut", 21, 7)], grab_ids=False, latest=False)
@example(steps=[("char", 21, pos, "9") for pos in range(12, 19)], grab_ids=False, latest=False)
# A multiplicator, then a site, before the first case's first fee entry: the
# record's error carries the walk's note and then the conversion's.
@example(steps=[("copy", 59, 27)], grab_ids=True, latest=False)
@example(steps=[("copy", 60, 27)], grab_ids=True, latest=False)
def test_damaged_file_converts_as_the_handlers_in_plain_python_do(steps, grab_ids, latest):
    """The conversion in C against the same handlers written in plain Python
    over the same model: equal results, equal partial results on failure,
    the same type of error with the same notes."""
    import convert_reference

    lines = list(LINES)
    for step in steps:
        if lines:
            apply(lines, (step[0], min(step[1], len(lines) - 1), *step[2:]))
    text = "\r\n".join(lines)
    fast = converted(text, grab_ids, latest, lambda m: m.convert())
    plain = converted(text, grab_ids, latest, convert_reference.convert)
    assert fast == plain
