"""The KBV sample files through prepare and read, checked against a count
made here in plain Python."""

import hashlib

import pytest

from kvdt_ingest import DataManager

ENCODINGS = ["utf_8", "iso8859_15"]

ACCEPTED = {
    "con0", "adt0", "kad0", "sad0", "con9", "adt9", "kad9", "sad9", "besa", "rvsa",
    *(f"010{n}" for n in range(1, 10)), *(f"sad{n}" for n in range(1, 9)),
}
KEPT = set(
    "0103 9102 9204 4109 0201 0203 0212 0211 0219 3110 4131 3000 3119 3101 3102 3103 3107 3109 3112 3113 "
    "3114 4101 4111 4134 5000 5001 5005 5098 5099 6001 6003 6004 3673 3674 3675 4239 4207 5002 5003 5016 "
    "5006 5009 5070 5015 5100 5010 0222 5034 5035 5036 5037 5038 4242 4218 4115 4106 4103 4132".split()
)

# Case records (0101 to 0104) per file, as the files' description lists them.
CASES = {
    "Z05123456699_27.10.2023_12.00.con": 26,
    "Z05123456699_27.01.2024_12.00.con": 26,
    "Z01123456699_27.01.2026_12.00.con": 26,
    "Z05123456699_27.01.2026_12.00.con": 26,
    "Z30123456699_27.01.2026_12.00.con": 0,
}


def first_decoding(raw):
    for name in ENCODINGS:
        try:
            return raw.decode(name)
        except UnicodeDecodeError:
            continue
    raise AssertionError("no encoding fits")


def count_records(text):
    records = []
    for number, line in enumerate(text.splitlines(), 1):
        if line[3:7] == "8000":
            if line[7:] in ACCEPTED:
                records.append((line[7:], number, []))
        elif line[3:7] in KEPT and records:
            records[-1][2].append((line[3:7], line[7:]))
    return records


def test_every_sample_file(kvdt_files):
    for path in kvdt_files:
        raw = path.read_bytes()
        manager = DataManager(list(ENCODINGS), True, False)
        manager.prepare(str(path), 32)
        assert manager.rawdata == raw and manager.file == str(path)
        assert manager.hash == hashlib.blake2s(raw, digest_size=32).digest()
        assert manager.read() is True
        got = [(c.start_hint, c.start_line, c.data) for c in manager.containers]
        assert got == count_records(first_decoding(raw)), path.name
        if path.name in CASES:
            assert sum(1 for t, _, _ in got if t in {"0101", "0102", "0103", "0104"}) == CASES[path.name]


def test_latin_file_needs_the_second_encoding(kvdt_dir):
    path = kvdt_dir / "Z05123456699_27.10.2023_12.00.con"
    if not path.exists():
        pytest.skip(f"{path.name} not found")
    manager = DataManager(["utf_8"], True, False)
    manager.prepare(str(path))
    with pytest.raises(UnicodeDecodeError):
        manager.read()
    manager.codecs = list(ENCODINGS)
    assert manager.read() is True
    contents = [value for c in manager.containers for _, value in c.data]
    assert any(ch in value for value in contents for ch in "äöüÄÖÜß")


def header_tables(records):
    """Doctors and sites as the practice header names them."""
    cache = [pair for kind, _, data in records if kind in ("besa", "rvsa") for pair in data]
    doctors, sites, doctor, site, title = {}, {}, None, None, None
    for key, value in cache:
        if key == "0212":
            doctor = int(value)
        elif key == "0211" and title:
            doctors[doctor], title = f"{title} {value}", None
        elif key == "0211":
            doctors[doctor] = value
        elif key == "0219":
            title = value
        elif key == "0201":
            site = int(value)
        elif key == "0203":
            sites[site] = value
    return doctors, sites


def number_or(text, placeholder):
    try:
        return int(text)
    except ValueError:
        return placeholder


def test_convert_every_sample_file(kvdt_files):
    for path in kvdt_files:
        records = count_records(first_decoding(path.read_bytes()))
        cases = [data for kind, _, data in records if kind in {"0101", "0102", "0103", "0104"}]
        manager = DataManager(list(ENCODINGS), True, False)
        manager.prepare(str(path))
        manager.read()
        if not cases:
            with pytest.raises(Exception, match=r"^No bills found, likely invalid file\. Aborting\.\.\.$"):
                manager.convert()
            continue
        manager.convert()
        result = manager.datacontainer

        (period,) = [v for kind, _, data in records if kind == "adt0" for k, v in data if k == "9204"]
        assert manager.quarter == (int(period[1:]), int(period[0])), path.name
        software = {v for kind, _, data in records if kind == "adt0" for k, v in data if k == "0103"}
        assert result["meta"]["software"] == software

        doctors, sites = header_tables(records)
        for data in cases:
            for key, value in data:
                if key == "5099":
                    doctors.setdefault(number_or(value, 999999900), "Fehler in Datenquelle")
                elif key == "5098":
                    sites.setdefault(number_or(value, 179999900), "Fehler in Datenquelle")
        assert {k: v["name"] for k, v in result["doctors"].items()} == doctors, path.name
        assert result["locations"] == sites, path.name

        bills = result["bills"]
        assert len(bills) == len(cases), path.name
        for bill, data in zip(bills, cases):
            keys = [k for k, _ in data]
            assert len(bill.icds) == keys.count("6001") + keys.count("3673")
            assert len(bill.gnrs) == keys.count("5000")
            assert sum(len(g.subs) for g in bill.gnrs) == keys.count("5001")
            assert bill.quarter is manager.quarter
