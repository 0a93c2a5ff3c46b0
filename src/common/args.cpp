/*
 * Maps the arguments of a vectorcall onto a fixed parameter list and raises a TypeError in
 * CPython's wording when they do not fit. Positional values are copied first, then each parameter
 * still open is looked up among the keywords; a second pass runs only when some keyword stayed
 * unmatched, to name the offender. The parameter names become Python strings on the first call
 * that passes keywords and are then cached in the Signature, which is why const methods change it.
 */
#include "args.hpp"

namespace dizi {

// Expects a count already known to be wrong: whatever is not below min is reported as too many.
// With min 1, max 3 and 4 given the text reads "takes at most 3 positional arguments (4 given)".
void raise_positional_count(const char* name, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    const char* how;
    Py_ssize_t bound;
    if (given < min) {
        how = min == max ? "exactly" : "at least";
        bound = min;
    } else {
        how = min == max ? "exactly" : "at most";
        bound = max;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, how,
                 bound, bound == 1 ? "" : "s", given);
}

bool Signature::intern_names() const {
    for (Py_ssize_t i = 0; i < count_; ++i) {
        // Names made by an earlier attempt that failed midway are kept, so a retry goes on at the
        // first empty slot.
        if (interned_[i] == nullptr) {
            interned_[i] = PyUnicode_InternFromString(params_[i]);
            if (interned_[i] == nullptr) return false;
        }
    }
    ready_ = true;
    return true;
}

namespace {

// Index of the keyword in kwnames that names `param`, or -1; -2 on error.
Py_ssize_t find_keyword(PyObject* kwnames, Py_ssize_t nkw, PyObject* param) {
    // Keyword names written in Python source are normally interned, so comparing pointers usually
    // settles the search without reading characters.
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        if (PyTuple_GET_ITEM(kwnames, j) == param) return j;
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (PyUnicode_Check(key)) {
            int eq = PyUnicode_Compare(key, param);
            if (eq == 0) return j;
            // PyUnicode_Compare also returns -1 for "less than", so only a pending exception marks
            // a failure.
            if (eq == -1 && PyErr_Occurred()) return -2;
        }
    }
    return -1;
}

}  // namespace

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    // This must come before the copy, because out has room for count_ entries only.
    if (nargs > count_) {
        raise_positional_count(name_, required_, count_, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t i = nargs; i < count_; ++i) out[i] = nullptr;

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < required_) {
            raise_positional_count(name_, required_, count_, nargs);
            return false;
        }
        return true;
    }
    if (!ready_ && !intern_names()) return false;

    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = nargs; i < count_; ++i) {
        // Once every keyword has found its parameter the search is skipped, and the remaining
        // parameters only need the required check.
        Py_ssize_t j = matched < nkw ? find_keyword(kwnames, nkw, interned_[i]) : -1;
        if (j == -2) return false;
        if (j >= 0) {
            out[i] = kwvalues[j];
            ++matched;
        } else if (i < required_) {
            // The count reported is the position of the first missing parameter.
            raise_positional_count(name_, required_, count_, i);
            return false;
        }
    }
    // A missing required parameter has already been reported by now, so that error wins over an
    // unknown or repeated keyword.
    if (matched == nkw) return true;

    // Some keyword named nothing still open: find the first offender in call order.
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_);
            return false;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (interned_[i] == key) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            for (Py_ssize_t i = 0; i < count_; ++i) {
                int eq = PyUnicode_Compare(key, interned_[i]);
                if (eq == 0) {
                    found = i;
                    break;
                }
                if (eq == -1 && PyErr_Occurred()) return false;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_, key);
            return false;
        }
        // The parameters below nargs were filled by position. For f(1, a=2) with a as first
        // parameter, found is 0 and nargs is 1, so a was given twice.
        if (found < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_, key);
            return false;
        }
    }
    // Only repeated names in kwnames are left (possible from C callers); the
    // first occurrence was taken.
    return true;
}

bool bind_no_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature sig(name);
    // One element only because an array cannot be empty; with count_ 0 bind writes nothing to it.
    PyObject* unused[1];
    return sig.bind(nullptr, nargs, kwnames, unused);
}

bool bind_one_argument(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject*& out) {
    // The plain positional call needs no Signature; other shapes, errors included, go through
    // bind.
    if (nargs == 1 && kwnames == nullptr) {
        out = args[0];
        return true;
    }
    const char* const params[] = {param};
    const Signature sig(name, params, 1);
    return sig.bind(args, nargs, kwnames, &out);
}

}  // namespace dizi
