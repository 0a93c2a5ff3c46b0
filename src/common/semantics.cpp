/*
 * Holds helpers that reproduce Python-level behaviour in C++: two-value unpacking, plain
 * formatting and work on the pending exception. The exception helpers take the pending exception
 * out, act on it and put one back, so that an error on the way is chained to the first instead of
 * replacing it.
 */
#include "semantics.hpp"

#include <utility>

namespace dizi {

namespace {

// Returns false so that callers can return the call itself. A count of 1 reads "1 value", while 0
// reads "0 values".
bool raise_unpack_count(Py_ssize_t found) {
    if (found > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    }
    return false;
}

}  // namespace

bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
    // A tuple that iterates as a tuple yields its items.
    if (PyTuple_Check(item) && Py_TYPE(item)->tp_iter == PyTuple_Type.tp_iter) {
        Py_ssize_t n = PyTuple_GET_SIZE(item);
        if (n != 2) return raise_unpack_count(n);
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) return false;
    // Values are collected here first, so first and second stay untouched if the iterator fails or
    // has the wrong length.
    Ref values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        values[i] = Ref::steal(PyIter_Next(it.get()));
        if (!values[i]) return PyErr_Occurred() ? false : raise_unpack_count(i);
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    // The 3 only means "more than two"; the rest of the iterator is not consumed or counted.
    if (extra) return raise_unpack_count(3);
    if (PyErr_Occurred()) return false;
    first = std::move(values[0]);
    second = std::move(values[1]);
    return true;
}

Ref format_plain(PyObject* value) {
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    if (!empty) return Ref();
    return Ref::steal(PyObject_Format(value, empty.get()));
}

void raise_none_attribute(const char* name) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
}

void chain_to(Ref original) {
    PyObject* current = PyErr_GetRaisedException();
    if (current == nullptr) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    // An exception must not become its own context. If both are the same object, original just
    // drops its extra reference.
    if (current != original.get()) {
        PyException_SetContext(current, original.release());
    }
    PyErr_SetRaisedException(current);
}

void add_note_to_pending(Ref note) {
    // Making the note failed: that failure is what is pending now.
    if (!note) return;
    // Needs a pending exception. It is taken out because Python code should not be called while
    // one is set.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref added = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
    if (!added) {
        chain_to(std::move(exc));
        return;
    }
    PyErr_SetRaisedException(exc.release());
}

}  // namespace dizi
