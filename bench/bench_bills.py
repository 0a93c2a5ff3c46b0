"""Time building, classifying, pickling and loading bills made of the model's
extension types against the same work with plain Python classes holding the
same fields, best of several runs each.

The bills are built the way the reader builds them: ICD and GNR by
constructor, each Sub by keyword and then changed field by field, each Bill
with sixteen keywords.

Usage: bench_bills.py [BILLS] [RUNS]

Run with the built modules on PYTHONPATH, e.g.
    PYTHONPATH=build/python:host .venv/bin/python bench/bench_bills.py
"""

from __future__ import annotations

import datetime
import gc
import pickle
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "host"))

from dizivovududo import formats  # noqa: E402


# --- the baseline: plain classes with the same fields and answers --------------------


class PySub:
    def __init__(self, nr, doctor, location, multiplicator, time, asv, OP_date=None, optional_texts=None):
        self.nr = nr
        self.doctor = doctor
        self.location = location
        self.multiplicator = multiplicator
        self.time = time
        self.asv = asv
        self.OP_date = OP_date
        self.optional_texts = optional_texts if optional_texts else {}


class PyGNR:
    def __init__(self, date, subs=None):
        self.date = date
        self.subs = subs


class PyICD:
    def __init__(self, code, acute, confidence, location):
        self.code = code
        self.acute = bool(acute)
        self.confidence = confidence
        self.location = location


HZV_TYPES = formats.HZV_types
SKT_IKNR = formats.skt_indicating_iknr


class PyBill:
    def __init__(self, icds=None, patient=None, quarter=None, gnrs=None, diagtext="", rlv_relevant=None, skt=False,
                 appointment_date=None, payer=0, cost_object=0, transfer_doctor=0, transfer_location=0, tsvg_code=0,
                 go_position=26, dmp_marking=0, adt_code=0, subtype=-1, co_contractor=0):
        self.icds = [] if icds is None else icds
        self.patient = patient
        self.quarter = quarter
        self.gnrs = [] if gnrs is None else gnrs
        self.diagtext = diagtext
        self.rlv_relevant = set() if rlv_relevant is None else rlv_relevant
        self._skt = False
        self._is_skt = bool(skt)
        self._pseudo = None
        self._asv = None
        self.appointment_date = appointment_date
        self.payer = payer
        self.cost_object = cost_object
        self.transfer_doctor = transfer_doctor
        self.transfer_location = transfer_location
        self.tsvg_code = tsvg_code
        self.go_position = go_position
        self.dmp_marking = dmp_marking
        self.adt_code = adt_code
        self.subtype = subtype
        self.co_contractor = co_contractor

    @property
    def is_tsvg(self):
        return self.tsvg_code

    @property
    def is_hzv(self):
        return self.adt_code in HZV_TYPES

    @property
    def is_skt(self):
        if self._is_skt is None:
            self._is_skt = self.cost_object in SKT_IKNR
        return self._is_skt

    @property
    def is_hzv_pseudo_gnr(self):
        if self._pseudo is None:
            self._pseudo = any(
                s.nr in ("88192", "88194") or (390000000 < s.location < 470000000 and s.nr == "99980")
                for g in self.gnrs
                for s in g.subs
            )
        return self._pseudo

    @property
    def has_asv(self):
        if self._asv is None:
            self._asv = any(s.asv for g in self.gnrs for s in g.subs)
        return self._asv

    def is_tsvg_with_special_codes(self, current_region_special_codes):
        if self.tsvg_code:
            return True
        return any(s.nr in current_region_special_codes for g in self.gnrs for s in g.subs)


# --- the work -----------------------------------------------------------------------------

FEE_NUMBERS = ["01100", "03000", "03040", "03220", "03230", "32001", "88192", "99980", "01410", "03321"]
SPECIAL_CODES = {"01410": 1, "03321": 2}


def case_plan(bills: int, seed: int = 7):
    """Per bill: its numbers, diagnoses and service days with fee entries."""
    rng = random.Random(seed)
    start = datetime.date(2024, 1, 2)
    plan = []
    for i in range(bills):
        days = []
        for d in range(rng.randint(1, 4)):
            entries = [(rng.choice(FEE_NUMBERS), rng.choice((0, 0, 0, 5))) for _ in range(rng.randint(1, 4))]
            days.append((start + datetime.timedelta(days=(i + d) % 90), entries))
        icds = [("J06.9", rng.random() < 0.5) for _ in range(rng.randint(1, 3))]
        plan.append((i, rng.choice((104127692, 100027822)), rng.randint(1, 4), days, icds))
    return plan


def build(plan, Bill, GNR, Sub, ICD):
    quarter = (2024, 1)
    when = datetime.time(9, 30)
    bills = []
    for number, payer, adt_code, days, icd_rows in plan:
        icds = []
        for code, acute in icd_rows:
            icd = ICD(code, acute, "G", "")
            icd.confidence = "G"
            icd.location = "R"
            icds.append(icd)
        gnrs = []
        for date, entries in days:
            day = GNR(date, [])
            for nr, asv in entries:
                entry = Sub(nr=nr, doctor=999999900, location=179999900, multiplicator=1, time=None, asv=0)
                entry.time = when
                entry.doctor = 123456700
                entry.location = 401234500
                entry.asv = asv
                entry.optional_texts["text"] = "Begründung"
                day.subs.append(entry)
            gnrs.append(day)
        bills.append(
            Bill(icds=icds, patient=str(number), quarter=quarter, gnrs=gnrs, diagtext="", rlv_relevant=set(),
                 skt=payer == 100027822, appointment_date=None, payer=payer, cost_object=0, transfer_doctor=0,
                 transfer_location=0, tsvg_code=3 if number % 7 == 0 else 0, dmp_marking=0, adt_code=adt_code, subtype=-1)
        )
    return bills


def classify(bills):
    hits = 0
    for b in bills:
        hits += b.is_hzv_pseudo_gnr + b.has_asv + b.is_skt + b.is_hzv + bool(b.is_tsvg)
        hits += b.is_tsvg_with_special_codes(SPECIAL_CODES)
        hits += b.is_hzv_pseudo_gnr  # cached
    return hits


def best_of(runs, work, setup=lambda: None):
    best, result = float("inf"), None
    for _ in range(runs):
        result = None
        subject = setup()
        gc.collect()
        start = time.perf_counter()
        result = work(subject)
        best = min(best, time.perf_counter() - start)
        del subject
    return best, result


def without_gc(work):
    def run(subject):
        gc.disable()
        try:
            return work(subject)
        finally:
            gc.enable()

    return run


def measure(plan, runs, classes):
    built_time, bills = best_of(runs, lambda _: build(plan, *classes))
    # The collector's passes over the growing heap dominate building; this
    # row shows the cost of the objects themselves.
    bare_time, _ = best_of(runs, without_gc(lambda _: build(plan, *classes)))
    # Fresh bills for each run, so the cached answers are determined each time.
    classify_time, hits = best_of(runs, classify, lambda: build(plan, *classes))
    dump_time, data = best_of(runs, lambda _: pickle.dumps(bills, pickle.HIGHEST_PROTOCOL))
    load_time, loaded = best_of(runs, lambda _: pickle.loads(data))
    assert len(loaded) == len(bills)
    return {"build": built_time, "build/nogc": bare_time, "classify": classify_time, "pickle": dump_time, "unpickle": load_time}, hits, len(data)


def main(argv):
    count = int(argv[1]) if len(argv) > 1 else 100_000
    runs = int(argv[2]) if len(argv) > 2 else 3
    plan = case_plan(count)
    entries = sum(len(e) for _, _, _, days, _ in plan for _, e in days)
    days = sum(len(days) for _, _, _, days, _ in plan)
    print(f"{count} bills, {days} service days, {entries} fee entries; best of {runs}")
    model, model_hits, model_bytes = measure(plan, runs, (formats.Bill, formats.GNR, formats.Sub, formats.ICD))
    plain, plain_hits, plain_bytes = measure(plan, runs, (PyBill, PyGNR, PySub, PyICD))
    assert model_hits == plain_hits, (model_hits, plain_hits)
    print(f"{'phase':<12}{'model (s)':>12}{'plain (s)':>12}{'speed-up':>10}")
    for phase in model:
        print(f"{phase:<12}{model[phase]:>12.3f}{plain[phase]:>12.3f}{plain[phase] / model[phase]:>9.2f}x")
    print(f"{'pickled':<12}{model_bytes / 1e6:>10.1f}MB{plain_bytes / 1e6:>10.1f}MB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
