// The model's named-tuple classes Address and Patient as the reader meets
// them in its namespace. Calling them runs their generated Python __new__,
// and every run of Python code lets the collector start while the model
// grows; while a class is the one made at the model's start-up and nobody
// changed it, its tuples are built directly instead, with the same result.
//
// The same runtime watchers that tell when a class changed also tell when
// the module namespace changed, so the handlers keep what they looked up
// there until then (CachedGlobal).
#pragma once

#include <cstdint>
#include "state.hpp"

namespace kvdt {

// Start-up: remembers the classes bound as `Address` and `Patient` in the
// namespace `m`, and starts watching them and the namespace.
bool watch_model_classes(PyObject* m);

// cls(*items) for `cls` as looked up in the namespace now: 5 items for an
// Address, 7 for a Patient.
Ref make_address(PyObject* cls, PyObject* const* items);
Ref make_patient(PyObject* cls, PyObject* const* items);

// patient._replace(carddate=carddate)
Ref replace_carddate(PyObject* patient, PyObject* carddate);

// A module global looked up in `globals` once and again only after the
// namespace changed. One per name and use site, in static storage: the
// value it keeps (a strong reference) is never released.
class CachedGlobal {
public:
    explicit CachedGlobal(PyObject* const& name) : name_(name) {}
    Ref get(PyObject* globals);

private:
    PyObject* const& name_;  // an interned name, filled at start-up
    PyObject* globals_ = nullptr;  // owned with value_, so its identity stays its own
    std::uint64_t version_ = 0;
    PyObject* value_ = nullptr;
};

}  // namespace kvdt
