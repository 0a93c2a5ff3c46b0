// Process-wide state of kvdt_ingest: the module, its namespace, the names and
// built-ins it keeps, its two classes and the hooks of the start-up.
#pragma once

#include <cstdint>
#include "model_api.hpp"
#include "module_support.hpp"
#include "ref.hpp"

namespace kvdt {

using dizi::Ref;

// The namespace that call-time lookups use; owned, and replaced when a
// start-up runs again after a failed one.
extern PyObject* module_dict;
// Owned for the life of the process.
extern PyObject* module_name;  // "kvdt_ingest"

// Every str and int the module makes once and keeps for the life of the
// process, declared in one list: module globals looked up at call time,
// attribute and method names, keys of the result dictionary, texts and
// numbers. make_names fills the table from the same list.
#define KVDT_NAMES(X) \
    X(sentences, "sentences") \
    X(significant, "significant") \
    X(container_handlers, "container_handlers") \
    X(codecs, "codecs") \
    X(hashlib, "hashlib") \
    X(date, "date") \
    X(time, "time") \
    X(datetime, "datetime") \
    X(Quarter, "Quarter") \
    X(Address, "Address") \
    X(Patient, "Patient") \
    X(Bill, "Bill") \
    X(ICD, "ICD") \
    X(GNR, "GNR") \
    X(Sub, "Sub") \
    X(address_defaults, "address_defaults") \
    X(gender_matrix, "gender_matrix") \
    X(skt_indicating_iknr, "skt_indicating_iknr") \
    X(convert_date, "convert_date") \
    X(datahint_to_text_key, "datahint_to_text_key") \
    X(text_datahints, "text_datahints") \
    X(parsinglogger, "parsinglogger") \
    X(handle_010_, "handle_010_") \
    X(handle_data, "handle_data") \
    X(decode, "decode") \
    X(read, "read") \
    X(close, "close") \
    X(blake2s, "blake2s") \
    X(digest, "digest") \
    X(today, "today") \
    X(start_hint, "start_hint") \
    X(start_line, "start_line") \
    X(items, "items") \
    X(replace, "_replace") \
    X(func, "__func__") \
    X(get_sasc, "get_sasc_from_potential_short_text") \
    X(sasc, "sasc") \
    X(postal_code, "postal_code") \
    X(location_name, "location_name") \
    X(street, "street") \
    X(street_number, "street_number") \
    X(isnumeric, "isnumeric") \
    X(firstname, "firstname") \
    X(lastname, "lastname") \
    X(birthday, "birthday") \
    X(confidence, "confidence") \
    X(location, "location") \
    X(subs, "subs") \
    X(optional_texts, "optional_texts") \
    X(OP_date, "OP_date") \
    X(multiplicator, "multiplicator") \
    X(doctor, "doctor") \
    X(asv, "asv") \
    X(warning, "warning") \
    X(add, "add") \
    X(update, "update") \
    X(append, "append") \
    X(read_quarters, "read_quarters") \
    X(meta, "meta") \
    X(software, "software") \
    X(doctors, "doctors") \
    X(locations, "locations") \
    X(patients, "patients") \
    X(payers, "payers") \
    X(bills, "bills") \
    X(patient_numeric_id_mapping, "patient_numeric_id_mapping") \
    X(insuree_id_mapping, "insuree_id_mapping") \
    X(timerange, "timerange") \
    X(newest, "newest") \
    X(oldest, "oldest") \
    X(name, "name") \
    X(strict, "strict") \
    X(rb, "rb") \
    X(empty, "") \
    X(unknown, "Unbekannt") \
    X(unknown_payer, "Unbekannte Kasse") \
    X(gender_unknown, "U") \
    X(zero_text, "0") \
    X(skt_marker, "07") \
    X(confidence_sure, "G") \
    X(source_error, "Fehler in Datenquelle") \
    X(date_format, "%Y%m%d") \
    X(site_prefix, "Betriebsstätte ") \
    X(doctor_prefix, "Arzt ") \
    X(unknown_suffix, " in keinem header gefunden. Fehler sind zu erwarten.") \
    X(int_0, 0) \
    X(int_1, 1) \
    X(int_minus_1, -1) \
    X(no_payer, 999999999) \
    X(no_doctor, 999999900) \
    X(no_location, 179999900) \
    X(skt_cost_object, 99)

struct Names {
    KVDT_NAMES(DIZI_CONSTANT_SLOT)
};
extern Names names;

// The keyword-name tuples of the calls the module makes, one per call.
#define KVDT_KEYWORDS(X) \
    X(bill, "icds", "patient", "payer", "cost_object", "quarter", "gnrs", "adt_code", "subtype", "diagtext", \
      "transfer_doctor", "transfer_location", "rlv_relevant", "tsvg_code", "appointment_date", "dmp_marking", "skt") \
    X(icd, "code", "acute", "confidence", "location") \
    X(gnr, "date", "subs") \
    X(sub, "nr", "doctor", "location", "multiplicator", "time", "asv", "OP_date") \
    X(adt_code, "adt_code") \
    X(digest_size, "digest_size") \
    X(carddate, "carddate")

struct Keywords {
#define KVDT_KEYWORD_SLOT(field, ...) PyObject* field = nullptr;
    KVDT_KEYWORDS(KVDT_KEYWORD_SLOT)
#undef KVDT_KEYWORD_SLOT
};
extern Keywords keywords;

// Fills `names` and `keywords`, once per process.
bool make_names();

// The built-in `open`, taken once when the module starts.
extern PyObject* builtin_open;

struct Container {
    PyObject_HEAD
    std::int32_t start_line;
    PyObject* start_hint;  // str or None
    PyObject* data;        // list or None
};

struct DataManager {
    PyObject_HEAD
    PyObject* codecs;         // list or None
    PyObject* containers;     // list or None
    PyObject* datacontainer;  // dict or None
    std::int32_t grab_ids;
    std::int32_t use_latest_patient_id;
    PyObject* carddateregister;  // dict or None
    PyObject* hash;              // bytes or None
    PyObject* headercache;       // list or None
    PyObject* quarter;
    PyObject* rawdata;  // bytes or None
    PyObject* file;     // str or None
};

// The model's constructor table, found once formats is imported; nullptr
// when formats published none (every model object is then made by a call).
extern const dizi::ModelApi* model_api;

extern PyTypeObject ContainerType;
extern PyTypeObject DataManagerType;

using dizi::or_none;

// A new Container of the class itself, as Container(start_hint, start_line).
// `start_hint` must be an exact str.
Ref new_container(PyObject* start_hint, Py_ssize_t start_line);

// DataManager.handle_data after its arguments are checked.
PyObject* handle_data(DataManager* self, PyObject* text);

// Start-up steps; each returns false with an exception set.
bool ready_container(PyObject* m);
bool ready_data_manager(PyObject* m);
bool install_data_manager_methods();

// The module functions __pyx_unpickle_Container and __pyx_unpickle_DataManager.
Ref make_container_unpickler();
Ref make_data_manager_unpickler();

}  // namespace kvdt
