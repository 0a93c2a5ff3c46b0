"""Write a synthetic KVDT billing file: ISO-8859-15 bytes, CR LF line ends and
correct three-digit length prefixes.

Usage: make_kvdt.py OUTPUT [LINES]

The file has the header records con0, besa, rvsa and adt0, then case records
0101 to 0104 with patient fields, diagnoses and service days with their fee
entries, until at least LINES lines (default 1,000,000) are written, and
ends with adt9 and con9. The content is made up; it is meant for timing and
for test fixtures, not for checking KVDT validity.
"""

from __future__ import annotations

import random
import sys

ENCODING = "iso8859_15"

LASTNAMES = ["Müller", "Schäfer", "Köhler", "Groß", "Weiß", "Böhm", "Jäger", "Schmidt", "Meyer", "Krüger"]
FIRSTNAMES = ["Jürgen", "Käthe", "Sören", "Anna", "Lukas", "Jörg", "Bärbel", "Max", "Zoë", "Björn"]
CITIES = ["München", "Köln", "Düsseldorf", "Lübeck", "Görlitz", "Fürth", "Berlin", "Jena"]
STREETS = ["Hauptstraße", "Gärtnerweg", "Lindenallee", "Am Mühlbach", "Schloßplatz", "Bahnhofstr."]
ICDS = ["J06.9", "I10.90", "E11.90", "M54.5", "K21.9", "F32.1", "Z00.0", "R51"]
FEES = ["03000", "03220", "03230", "01100", "01732", "03040", "32001", "99999B"]
TEXTS = ["Begründung: Verlaufskontrolle", "Zustand nach Übelkeit", "ärztliche Bescheinigung"]


def field(identifier: str, content: str) -> str:
    # The length counts the whole line: prefix, identifier, content and CR LF.
    length = 3 + 4 + len(content.encode(ENCODING)) + 2
    return f"{length:03d}{identifier}{content}"


def header_records(year: int, quarter: int) -> list[str]:
    return [
        field("8000", "con0"), field("8100", "000123"), field("9103", f"{year}0115"),
        field("9106", "3"), field("9132", "1"),
        field("8000", "besa"), field("8100", "000234"), field("0201", "721234500"),
        field("0203", "Gemeinschaftspraxis Dr. Lösch & Partner"), field("0212", "123456601"),
        field("0219", "Dr. med."), field("0211", "Hans Lösch"), field("0222", "123456701"),
        field("0212", "234567801"), field("0211", "Grete Fröhlich"),
        field("8000", "rvsa"), field("8100", "000111"), field("0201", "721234600"),
        field("0203", "Zweigpraxis Nürnberg"),
        field("8000", "adt0"), field("8100", "000345"), field("9204", f"{quarter}{year}"),
        field("0103", "Praxissoftware Schröder 4.2"), field("9102", "72"),
    ]


def case_record(rng: random.Random, number: int, year: int, quarter: int) -> list[str]:
    month = 3 * (quarter - 1) + 1
    lines = [
        field("8000", f"010{rng.randint(1, 4)}"), field("8100", f"{rng.randint(100, 9999):06d}"),
        field("3000", str(number)), field("3101", rng.choice(LASTNAMES)), field("3102", rng.choice(FIRSTNAMES)),
        field("3103", f"{rng.randint(1930, 2020)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"),
        field("3110", rng.choice("MWDX")), field("3107", rng.choice(STREETS)),
        field("3109", str(rng.randint(1, 120))), field("3112", f"{rng.randint(1000, 99999):05d}"),
        field("3113", rng.choice(CITIES)), field("3114", "D"), field("3119", f"A{rng.randint(10**8, 10**9 - 1)}"),
        field("4101", f"{quarter}{year}"), field("4104", "12345"), field("4106", "00"),
        field("4109", f"{year}{month:02d}{rng.randint(1, 28):02d}"), field("4111", str(rng.randint(10**8, 10**9 - 1))),
        field("4121", "1"), field("4122", "00"), field("4239", "00"),
    ]
    for _ in range(rng.randint(1, 4)):
        lines += [field("6001", rng.choice(ICDS)), field("6003", rng.choice("GVZA")), field("6004", rng.choice("RLB"))]
    for _ in range(rng.randint(1, 4)):
        lines.append(field("5000", f"{year}{month + rng.randint(0, 2):02d}{rng.randint(1, 28):02d}"))
        for _ in range(rng.randint(1, 4)):
            lines += [field("5001", rng.choice(FEES)), field("5005", str(rng.randint(1, 3))),
                      field("5098", "721234500"), field("5099", "123456601")]
            if rng.random() < 0.3:
                lines.append(field("5006", f"{rng.randint(7, 18):02d}{rng.randint(0, 59):02d}"))
            if rng.random() < 0.2:
                lines.append(field("5009", rng.choice(TEXTS)))
    return lines


def make_kvdt(lines: int = 0, seed: int = 0, year: int = 2024, quarter: int = 1, cases: int | None = None) -> bytes:
    """The bytes of a file of at least `lines` lines, or, when `cases` is
    given, of exactly that many case records (`lines` is then ignored)."""
    rng = random.Random(seed)
    out = header_records(year, quarter)
    number = 1
    while (len(out) < lines - 4) if cases is None else (number <= cases):
        out += case_record(rng, number, year, quarter)
        number += 1
    out += [field("8000", "adt9"), field("8100", "000021"), field("8000", "con9"), field("8100", "000021")]
    return ("\r\n".join(out) + "\r\n").encode(ENCODING)


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    lines = int(argv[2]) if len(argv) == 3 else 1_000_000
    with open(argv[1], "wb") as f:
        f.write(make_kvdt(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
