// Process-wide state of kvdt_ingest: the module, its namespace, the names and
// built-ins it keeps, its two classes and the hooks of the start-up.
#pragma once

#include <cstdint>
#include "model_api.hpp"
#include "ref.hpp"

namespace kvdt {

using dizi::Ref;

// The namespace that call-time lookups use; owned, and replaced when a
// start-up runs again after a failed one.
extern PyObject* module_dict;
// Owned for the life of the process.
extern PyObject* module_name;  // "kvdt_ingest"

// Strs made once at start-up and kept for the life of the process.
struct Names {
    // module globals looked up at call time
    PyObject* sentences;
    PyObject* significant;
    PyObject* container_handlers;
    PyObject* codecs;
    PyObject* hashlib;
    PyObject* date;
    // attributes and methods
    PyObject* handle_data;
    PyObject* decode;
    PyObject* read;
    PyObject* close;
    PyObject* blake2s;
    PyObject* digest;
    PyObject* today;
    PyObject* start_hint;
    PyObject* start_line;
    PyObject* items;
    PyObject* replace;  // "_replace"
    // texts and keys
    PyObject* strict;
    PyObject* rb;
    PyObject* patients;
    PyObject* bills;
    PyObject* kw_digest_size;  // ("digest_size",)
    PyObject* kw_carddate;     // ("carddate",)
};
extern Names names;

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
