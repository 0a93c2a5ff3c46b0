// Process-wide state of dizivovududo.formats: the module, its namespace and
// the hooks of each part of the start-up.
#pragma once

#include "ref.hpp"

namespace formats {

using dizi::Ref;

// Borrowed; valid once the start-up has begun (the module keeps them alive).
extern PyObject* module;
extern PyObject* module_dict;
extern PyObject* module_name;  // "dizivovududo.formats"

// Start-up steps, in the order they run. Each returns false with an
// exception set.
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
