// The walk over a case record's fields that collects its diagnoses, service
// days and fee entries.
#pragma once

#include "state.hpp"

namespace kvdt {

// Readies what the walk needs once (the datetime C interface).
bool ready_case_walk();

// Walks `container.data` in order: appends the record's ICDs to `icds` and its
// GNRs to `gnrs`, widens the covered date range and records unknown sites and
// doctors in the manager's result. Globals are looked up in `globals`.
bool walk_case_record(PyObject* globals, DataManager* manager, Container* container, PyObject* icds,
                      PyObject* gnrs);

}  // namespace kvdt
