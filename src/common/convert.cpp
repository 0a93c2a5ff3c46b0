/*
 * Checks the types of arguments and attributes and turns Python ints into C integers of limited
 * range, with fixed error messages. The integer functions first read the value as 64 bits through
 * one helper and then compare it with the narrower limits, so the result does not depend on the
 * width of the platform's long. On failure they return false with an exception set and leave the
 * output untouched.
 */
#include "convert.hpp"

#include <utility>

#include "semantics.hpp"

namespace dizi {

namespace {

constexpr const char* subclass_note_text =
    "Subclasses of built-in types are refused by this strict type test; pass an instance of the "
    "built-in type itself.";

const char* type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

}  // namespace

void raise_argument_type(const char* param, const char* expected, PyObject* value, bool subclass_note) {
    // The note is made first: no call should run while the error is pending.
    Ref note = subclass_note ? Ref::steal(PyUnicode_FromString(subclass_note_text)) : Ref();
    // The failure to build the note is then the pending exception and takes the place of the
    // TypeError.
    if (subclass_note && !note) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, type_name(value));
    if (subclass_note) add_note_to_pending(std::move(note));
}

bool check_exact_arg(PyObject* value, PyTypeObject* expected, const char* param, bool none_ok) {
    if (Py_IS_TYPE(value, expected) || (none_ok && value == Py_None)) return true;
    // The exact test has failed already, so passing PyObject_TypeCheck here means a true subclass,
    // and only then does the note apply. True given for an int parameter gets the note, "1" does
    // not.
    raise_argument_type(param, expected->tp_name, value, PyObject_TypeCheck(value, expected));
    return false;
}

bool check_instance_arg(PyObject* value, PyTypeObject* expected, const char* param) {
    if (PyObject_TypeCheck(value, expected)) return true;
    raise_argument_type(param, expected->tp_name, value, false);
    return false;
}

void raise_attribute_type(const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, type_name(value));
}

int raise_cannot_delete() {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

Ref coerce_int_param(PyObject* value, const char* param) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    // The number check keeps strings out, which PyNumber_Long would otherwise parse: 2.7 becomes 2
    // and True becomes 1, but "12" raises.
    if (PyNumber_Check(value)) return Ref::steal(PyNumber_Long(value));
    raise_argument_type(param, "int", value, false);
    return Ref();
}

namespace {

// Reads an int as a wide signed value; `overflow` is set beyond 64 bits.
bool wide_value(PyObject* value, long long& v, int& overflow) {
    // The short path below never writes overflow, so it has to be cleared here.
    overflow = 0;
    // Most numbers fit one machine word: read it without the general road.
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
        v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
        return true;
    }
    // Beyond 64 bits this gives -1 with overflow set to 1 or -1 and no exception. That still
    // counts as a successful read, and callers must look at overflow before they use v.
    v = PyLong_AsLongLongAndOverflow(value, &overflow);
    return !(v == -1 && PyErr_Occurred());
}

bool long_to_int32(PyObject* value, int32_t& out) {
    long long v;
    int overflow;
    if (!wide_value(value, v, overflow)) return false;
    // 2147483647 passes and 2147483648 is refused, also where a C long has 64 bits.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool to_int32(PyObject* value, int32_t& out) {
    if (PyLong_Check(value)) return long_to_int32(value, out);
    // The slot is read directly, so a str, or an object that has only __index__, ends in "an
    // integer is required".
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    Ref converted = Ref::steal(nb->nb_int(value));
    if (!converted) return false;
    // Calling the slot directly skips the result check of PyNumber_Long, so it is done here. A
    // strict subclass of int is accepted with a warning, unless the warning filters turn that into
    // an exception.
    if (!PyLong_CheckExact(converted.get())) {
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name(converted.get()));
            return false;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                             "strict subclass of int is deprecated, and may be removed in a future version of "
                             "Python.",
                             type_name(converted.get())) < 0) {
            return false;
        }
    }
    return long_to_int32(converted.get(), out);
}

bool int_to_uint32(PyObject* value, const char* ctype, uint32_t& out) {
    // With this maximum the last range test cannot fail, so ctype appears only in the message for
    // negative values.
    return int_to_unsigned(value, ctype, UINT32_MAX, out);
}

// The order of the tests decides the message. With max 255, -1 is reported as negative, 300 as too
// large for ctype, and 4294967296 as too large for a C unsigned long.
bool int_to_unsigned(PyObject* value, const char* ctype, uint32_t max, uint32_t& out) {
    long long v;
    int overflow;
    if (!wide_value(value, v, overflow)) return false;
    // The sign of v counts only without overflow, since a huge positive number also leaves v at
    // -1.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        return false;
    }
    if (overflow > 0 || v > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned long");
        return false;
    }
    if (v > static_cast<long long>(max)) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Two messages are possible: for the range -32768 to 32767, 40000 names ctype, while 3000000000
// already fails the 32-bit conversion and names C long.
bool int_to_signed(PyObject* value, const char* ctype, int32_t min, int32_t max, int32_t& out) {
    int32_t v;
    if (!long_to_int32(value, v)) return false;
    if (v < min || v > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        return false;
    }
    out = v;
    return true;
}

}  // namespace dizi
