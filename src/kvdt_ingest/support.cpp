/*
 * Reproduces pair unpacking, exception chaining and default formatting through the C API. The
 * helpers share no state and do not call each other. Those that return a result report failure as
 * false or an empty Ref, with the exception set.
 */
#include "support.hpp"

#include <utility>

namespace kvdt {

bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) return false;
    Ref values[2];
    Py_ssize_t found = 0;
    while (found < 2) {
        values[found] = Ref::steal(PyIter_Next(it.get()));
        if (!values[found]) break;
        ++found;
    }
    // PyIter_Next returns null both at the end and on an error, so only this test separates a
    // short item from a failing iterator.
    if (PyErr_Occurred()) return false;
    if (found < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
        return false;
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        return false;
    }
    if (PyErr_Occurred()) return false;
    // The outputs change only here, after the check for a third item.
    first = std::move(values[0]);
    second = std::move(values[1]);
    return true;
}

void chain_to(Ref original) {
    PyObject* current = PyErr_GetRaisedException();
    // An exception raised again unchanged must not become its own context. PyException_SetContext
    // takes over the released reference.
    if (current != original.get()) {
        PyException_SetContext(current, original.release());
    }
    PyErr_SetRaisedException(current);
}

Ref format_plain(PyObject* value) {
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    if (!empty) return Ref();
    return Ref::steal(PyObject_Format(value, empty.get()));
}

}  // namespace kvdt
