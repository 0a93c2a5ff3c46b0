// Process-wide state of dizivovududo.formats: the module, its namespace and
// the hooks of each part of the start-up.
#pragma once

#include "module_support.hpp"
#include "ref.hpp"

namespace formats {

using dizi::Ref;

// Borrowed; valid once the start-up has begun (the module keeps them alive).
extern PyObject* module;
extern PyObject* module_dict;
extern PyObject* module_name;  // "dizivovududo.formats"

// The names and numbers the module's code reads at call time, made once at
// start-up (see DIZI_CONSTANT_SLOT). Strings are interned strs, numbers ints.
#define FORMATS_NAMES(X)                                  \
    /* module globals and attributes read by name */      \
    X(optional_texts, "OptionalTexts")                    \
    X(quarter_class, "Quarter")                           \
    X(cache_sasc, "cache_sasc")                           \
    X(hzv_types, "HZV_types")                             \
    X(skt_indicating_iknr, "skt_indicating_iknr")         \
    X(relativedelta, "relativedelta")                     \
    X(dunder_annotations, "__annotations__")              \
    X(dunder_new, "__new__")                              \
    X(dunder_init, "__init__")                            \
    X(earlier_quarter, "_earlier_quarter")                \
    X(next_quarter, "_next_quarter")                      \
    X(tuple_asdict, "_asdict")                            \
    X(isoformat, "isoformat")                             \
    X(isnumeric, "isnumeric")                             \
    X(merged_lookup, "merged_lookup")                     \
    X(code_index, "code_index")                           \
    X(get, "get")                                         \
    X(date, "date")                                       \
    X(today, "today")                                     \
    X(datetime, "datetime")                               \
    X(years, "years")                                     \
    /* fields of the model's records */                   \
    X(subs, "subs")                                       \
    X(nr, "nr")                                           \
    X(location, "location")                               \
    X(asv, "asv")                                         \
    X(tsvg_code, "tsvg_code")                             \
    X(adt_code, "adt_code")                               \
    X(cost_object, "cost_object")                         \
    X(sasc, "sasc")                                       \
    X(code, "code")                                       \
    X(name, "name")                                       \
    X(postal_code, "postal_code")                         \
    X(location_name, "location_name")                     \
    X(street, "street")                                   \
    X(street_number, "street_number")                     \
    X(birthday, "birthday")                               \
    X(firstname, "firstname")                             \
    X(lastname, "lastname")                               \
    X(address, "address")                                 \
    /* literal texts */                                   \
    X(empty_str, "")                                      \
    X(blank, " ")                                         \
    X(dash, " - ")                                        \
    X(comma, ", ")                                        \
    /* fee numbers and locations of the pseudo entries */ \
    X(nr_88192, "88192")                                  \
    X(nr_88194, "88194")                                  \
    X(nr_99980, "99980")                                  \
    X(location_low, 390000000)                            \
    X(location_high, 470000000)                           \
    /* numbers */                                         \
    X(zero, 0)                                            \
    X(unknown_country, 999) /* the unknown country in code_index */

struct ModelNames {
    FORMATS_NAMES(DIZI_CONSTANT_SLOT)
};
extern ModelNames model_names;

// Start-up steps, in the order they run. Each returns false with an
// exception set.
bool make_model_names();
bool ready_extension_types(PyObject* m);  // Sub, GNR, ICD, Bill and their pickling set-up
bool make_quarter(PyObject* m);
bool make_address(PyObject* m);
bool make_patient(PyObject* m);
bool make_optional_texts(PyObject* m);
bool install_type_functions(PyObject* m);  // function objects on Sub, GNR, ICD, Bill; Bill.__slots__
bool make_declarations(PyObject* m);       // PatientRecord, Doctor, DataContainer
bool bind_unpickle_functions(PyObject* m);
bool publish_model_api(PyObject* m);  // the constructor table for kvdt_ingest

}  // namespace formats
