// The walk over a case record's fields that collects its diagnoses, service
// days and fee entries.
#pragma once

#include <vector>

#include "state.hpp"

namespace kvdt {

// What the first pass over a record learned of an element of its list: the
// element itself, held so that its identity stays its own, whether it is an
// exact tuple of an exact str id and an exact str (or None) value, and the
// number of its id (field_number). The walk reuses this for the same element.
struct KnownPair {
    Ref item;
    bool typed;
    int number;
};
using KnownPairs = std::vector<KnownPair>;

// Readies what the walk needs once (the datetime C interface).
bool ready_case_walk();

// Walks `container.data` in order: appends the record's ICDs to `icds` and its
// GNRs to `gnrs`, widens the covered date range and records unknown sites and
// doctors in the manager's result. Globals are looked up in `globals`.
// `known` describes the list's elements from the front, as the first pass
// found them.
bool walk_case_record(PyObject* globals, DataManager* manager, Container* container, PyObject* icds,
                      PyObject* gnrs, const KnownPairs& known);

}  // namespace kvdt
