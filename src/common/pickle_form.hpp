// The checksum-guarded pickled form: __reduce__ gives the module's
// unpickling function, the class, a layout checksum and the state tuple of the
// declared fields in name order; the unpickling function refuses unknown
// layouts with pickle.PickleError.
#pragma once

#include <cstdint>
#include "args.hpp"
#include "fields.hpp"

namespace dizi {

struct PickleForm {
    PyTypeObject* type;
    const Field* const* fields;  // in state (name) order
    Py_ssize_t count;
    std::int32_t written;
    std::int32_t accepted[3];
    const char* field_list;     // "date, subs"
    const char* unpickle_name;  // "__pyx_unpickle_GNR"
    PyObject* const* module_dict;  // where the unpickling function is looked up at each call
};

// __reduce__ of `self`.
PyObject* pickle_reduce(PyObject* self, const PickleForm& form);

// __setstate__(state): state must be exactly a tuple.
PyObject* pickle_setstate(PyObject* self, PyObject* state, const PickleForm& form);

// The set-state steps shared by __setstate__ and the unpickling function.
bool apply_pickle_state(PyObject* self, PyObject* state, const PickleForm& form);

// __pyx_unpickle_<class>(type, checksum, state)
PyObject* pickle_unpickle(const PickleForm& form, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Method-table entries for a form with static storage duration.
template <const PickleForm& F>
PyObject* reduce_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames);
template <const PickleForm& F>
PyObject* setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <const PickleForm& F>
PyObject* reduce_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_no_arguments("__reduce__", nargs, kwnames)) return nullptr;
    return pickle_reduce(self, F);
}

template <const PickleForm& F>
PyObject* setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* state;
    if (!bind_one_argument("__setstate__", "__pyx_state", args, nargs, kwnames, state)) return nullptr;
    return pickle_setstate(self, state, F);
}

// Entries for a type's method table.
template <const PickleForm& F>
inline PyMethodDef reduce_def() {
    return {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce_method<F>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}
template <const PickleForm& F>
inline PyMethodDef setstate_def() {
    return {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate_method<F>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace dizi
