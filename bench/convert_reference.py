"""The record handlers written as plain Python, the timing baseline of
DataManager.convert() in bench_read.py. Same model classes, same steps, same
result; only the interpreter does the work. It borrows the module's
convert_date, so the baseline is if anything too fast."""

from __future__ import annotations

import datetime

import kvdt_ingest
from kvdt_ingest import convert_date
from dizivovududo.formats import GNR, ICD, Address, Bill, Patient, Quarter, Sub
from refdata import gender_matrix, skt_indicating_iknr

address_defaults = Patient._field_defaults["address"]
datahint_to_text_key = kvdt_ingest.datahint_to_text_key
text_datahints = kvdt_ingest.text_datahints
parsinglogger = kvdt_ingest.parsinglogger

INT32 = range(-2**31, 2**31)


def int32(text):
    """int() of a text, held as a signed 32-bit integer."""
    number = int(text)
    if number not in INT32:
        raise OverflowError("Python int too large to convert to C long")
    return number


def no_fee_entry(attribute, note):
    """The error of a field that needs the current fee entry before the
    record's first one: setting `attribute` on None, carrying `note`."""
    error = AttributeError(f"'NoneType' object has no attribute '{attribute}'", name=attribute, obj=None)
    error.add_note(note)
    return error


def handle_besa(manager, container):
    manager.headercache = container.data


def handle_rvsa(manager, container):
    manager.headercache.extend(container.data)


def handle_adt0(manager, container):
    data = {key: value for key, value in container.data}
    field = data["9204"]
    # The quarter digit before the year: an empty value fails on the digit.
    quarter = int32(field[0])
    year = int32(field[1:])
    quarter_obj = Quarter(year, quarter)
    manager.quarter = quarter_obj
    manager.datacontainer["read_quarters"] = {quarter_obj}
    doctors, locations = {}, {}
    curdoc = curloc = curtitle = None
    for key, value in manager.headercache:
        if key == "0212":
            curdoc = int(value)
        elif key == "0211":
            if curtitle:
                doctors[curdoc] = {"name": curtitle + " " + value}
                curtitle = None
            else:
                doctors[curdoc] = {"name": value}
        elif key == "0219":
            curtitle = value
        elif key == "0201":
            curloc = int(value)
        elif key == "0203":
            locations[curloc] = value
    manager.datacontainer["meta"]["software"].add(data["0103"])
    manager.datacontainer["doctors"].update(doctors)
    manager.datacontainer["locations"].update(locations)


def walk(manager, container, icds, gnrs):
    icd = gnr = subgnr = None
    result = manager.datacontainer
    for key, value in container.data:
        if key in text_datahints:
            if value:
                subgnr.optional_texts[datahint_to_text_key[key]] = value
        elif key == "6001" or key == "3673":
            icd = ICD(code=value, acute=key == "6001", confidence="G", location="")
            icds.append(icd)
        elif key == "6003" or key == "3674":
            icd.confidence = value
        elif key == "6004" or key == "3675":
            icd.location = value
        elif key[0] != "5":
            continue
        elif key == "5000":
            billdate = convert_date(value)
            timerange = result["meta"]["timerange"]
            timerange["newest"] = timerange["newest"] if timerange["newest"] > billdate else billdate
            timerange["oldest"] = timerange["oldest"] if timerange["oldest"] < billdate else billdate
            gnr = GNR(date=billdate, subs=[])
            gnrs.append(gnr)
        elif key == "5001":
            subgnr = Sub(nr=value, doctor=999999900, location=179999900, multiplicator=1, time=None, asv=0,
                         OP_date=None)
            gnr.subs.append(subgnr)
        elif key == "5006":
            # Only the parsing is guarded, not the setting.
            try:
                parsed = datetime.time(int(value[:2]), int(value[2:4]))
            except Exception:
                parsinglogger.warning(f"Could not parse time literal for tag 5006: Expected 'HHMM' got '{value}' "
                                      "instead")
            else:
                subgnr.time = parsed
        elif key == "5034":
            subgnr.OP_date = convert_date(value)
        elif key == "5005":
            try:
                multiplicator = int(value)
            except ValueError:
                multiplicator = int("".join(c for c in value if c.isdigit()))
            if subgnr is None:
                raise no_fee_entry("multiplicator", "Multiplicator before or without GNR.")
            subgnr.multiplicator = multiplicator
        elif key == "5098":
            try:
                bsnr = int(value, 10)
            except ValueError:
                bsnr = 179999900
            if subgnr is None:
                raise no_fee_entry("location", f"Location {bsnr} attachment, before subgnr.")
            subgnr.location = bsnr
            if bsnr not in result["locations"]:
                result["locations"][bsnr] = "Fehler in Datenquelle"
                parsinglogger.warning(f"Betriebsstätte {bsnr} in keinem header gefunden. Fehler sind zu erwarten.")
        elif key == "5099":
            try:
                lanr = int(value, 10)
            except ValueError:
                lanr = 999999900
            if subgnr is None:
                raise no_fee_entry("doctor", f"Doctor {lanr} attachment, before subgnr.")
            subgnr.doctor = lanr
            if lanr not in result["doctors"]:
                result["doctors"][lanr] = {"name": "Fehler in Datenquelle"}
                parsinglogger.warning(f"Arzt {lanr} in keinem header gefunden. Fehler sind zu erwarten.")
        elif key == "5100":
            subgnr.asv = int(value)


def handle_010_(manager, container, adt_code=1):
    data_dict = {key: value for key, value in container.data}
    country_code = Address.get_sasc_from_potential_short_text(data_dict.get("3114", address_defaults.sasc))
    value = data_dict.get("3112")
    postal_code = address_defaults.postal_code
    if value:
        filtered = "".join(c for c in value if c.isnumeric())
        if filtered:
            postal_code = int(filtered)
    address = Address(country_code, postal_code, data_dict.get("3113", address_defaults.location_name),
                      data_dict.get("3107", address_defaults.street),
                      data_dict.get("3109", address_defaults.street_number))
    insuree_id = data_dict.get("3119", "")
    patient_data = Patient(
        data_dict.get("3102", "Unbekannt"), data_dict.get("3101", "Unbekannt"),
        convert_date(data_dict["3103"]) if "3103" in data_dict else datetime.date.today(),
        gender_matrix[data_dict.get("3110", "U")], None, address, insuree_id)
    cost_object = int(data_dict.get("4106", 0))
    if cost_object == -1:
        cost_object = 0
    tsvg_code = int(data_dict.get("4103", "0"))
    appointment_date = convert_date(data_dict["4115"]) if "4115" in data_dict else None
    patient_numeric_id = None
    if "3000" in data_dict and manager.use_latest_patient_id:
        patient_numeric_id = data_dict["3000"]
    if "3000" in data_dict and manager.grab_ids and not manager.use_latest_patient_id:
        patient_id = data_dict["3000"]
    else:
        patient_id = (patient_data.firstname, patient_data.lastname, patient_data.birthday)
    carddate = data_dict.get("4109")
    if carddate:
        carddate = convert_date(carddate)
        stored = manager.carddateregister.get(patient_id, carddate)
        manager.carddateregister[patient_id] = stored if stored > carddate else carddate
    manager.datacontainer["patients"][patient_id] = patient_data
    try:
        payer_id = int(data_dict["4111"])
    except Exception:
        payer_id = 999999999
    else:
        if "4134" in data_dict:
            manager.datacontainer["payers"][payer_id] = data_dict["4134"]
        elif payer_id not in manager.datacontainer["payers"]:
            manager.datacontainer["payers"][payer_id] = "Unbekannte Kasse"
        if payer_id in skt_indicating_iknr and not cost_object:
            cost_object = 99
    try:
        transfer_doctor = int(data_dict["4242"])
    except Exception:
        transfer_doctor = 999999900
    try:
        transfer_location = int(data_dict["4218"])
    except Exception:
        transfer_location = 179999900
    icds, gnrs = [], []
    diag = data_dict.get("4207", "")
    walk(manager, container, icds, gnrs)
    bill = Bill(icds=icds, patient=patient_id, payer=payer_id, cost_object=cost_object, quarter=manager.quarter,
                gnrs=gnrs, adt_code=adt_code, subtype=int(data_dict.get("4239", -1)), diagtext=diag,
                transfer_doctor=transfer_doctor, transfer_location=transfer_location, rlv_relevant=set(),
                tsvg_code=tsvg_code, appointment_date=appointment_date, dmp_marking=int(data_dict.get("4132", 0)),
                skt=data_dict.get("4131", 0) == "07")
    if patient_numeric_id:
        manager.datacontainer["patient_numeric_id_mapping"][bill] = patient_numeric_id
    if insuree_id:
        manager.datacontainer["insuree_id_mapping"][bill] = insuree_id
    manager.datacontainer["bills"].append(bill)


def wrap_adt(adt_code):
    def wrapper(manager, container):
        handle_010_(manager, container, adt_code=adt_code)
    return wrapper


HANDLERS = {"adt0": handle_adt0, "besa": handle_besa, "rvsa": handle_rvsa,
            **{f"010{n}": wrap_adt(n) for n in range(1, 5)}}


def convert(manager):
    """DataManager.convert() with the handlers above."""
    for container in manager.containers:
        if container.start_hint in HANDLERS:
            try:
                HANDLERS[container.start_hint](manager, container)
            except Exception as error:
                error.add_note(f"Error handling {container.start_hint} container, starting at line "
                               f"{container.start_line}")
                raise
    if manager.carddateregister:
        patients = manager.datacontainer["patients"]
        for key, patient in patients.items():
            if key in manager.carddateregister:
                patients[key] = patient._replace(carddate=manager.carddateregister[key])
    if not manager.datacontainer["bills"]:
        raise Exception("No bills found, likely invalid file. Aborting...")
