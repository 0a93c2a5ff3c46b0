"""Stand-in for the host application's country lookup."""

from types import SimpleNamespace
from typing import NamedTuple


class SASC(NamedTuple):
    """Country entry; a code of 0 (Germany) leaves the country out of an address."""

    code: int
    name: str
    short: str


# Numeric codes of the German nationality key (Staatsangehörigkeitsschlüssel).
_countries = [
    SASC(0, "Deutschland", "D"),
    SASC(129, "Frankreich", "F"),
    SASC(137, "Italien", "I"),
    SASC(148, "Niederlande", "NL"),
    SASC(151, "Österreich", "A"),
    SASC(152, "Polen", "PL"),
    SASC(158, "Schweiz", "CH"),
    SASC(999, "Unbekannt", ""),
]

# merged_lookup takes a numeric code, a short text or an entry itself: the
# reader passes the unknown entry as the key when a record names no country.
cache_sasc = SimpleNamespace(
    code_index={entry.code: entry for entry in _countries},
    merged_lookup={
        key: entry
        for entry in _countries
        for key in (entry.code, entry.short, entry)
    },
)
