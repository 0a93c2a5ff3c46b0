// convert_date: the reader of KVDT date fields (YYYYMMDD). It never fails on
// a text: a strict parse first, then a repair of zero or too large months and
// days, then the placeholder 0001-01-01.
#include "convert_date.hpp"

#include <datetime.h>

#include "convert.hpp"
#include "function.hpp"
#include "module_support.hpp"
#include "state.hpp"

namespace kvdt {

namespace {

using dizi::Ref;

constexpr const char* const params[] = {"constr"};
const dizi::Signature signature("convert_date", params, 1);


// The text as eight ASCII digits, or false.
bool plain_digits(PyObject* text, int& year, int& month, int& day) {
    if (PyUnicode_GET_LENGTH(text) != 8 || PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(text);
    int v[8];
    for (int i = 0; i < 8; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v[i] = s[i] - '0';
    }
    year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    month = v[4] * 10 + v[5];
    day = v[6] * 10 + v[7];
    return true;
}

// Stage 1: datetime.strptime(constr, "%Y%m%d").date(). Returns an empty Ref
// with the ValueError cleared when the strict parse fails, and an empty Ref
// with the error set for anything else (`failed` tells which).
Ref strict_parse(PyObject* globals, PyObject* constr, bool& value_error) {
    value_error = false;
    Ref datetime_class = dizi::lookup_global(globals, names.datetime);
    if (!datetime_class) return Ref();
    int year, month, day;
    if (datetime_class.get() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
        plain_digits(constr, year, month, day) && year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
        day <= 31) {
        // For eight digits in these ranges the strict format reads exactly
        // these three numbers; only the calendar can still refuse them, and
        // then the slow road below gives the same ValueError.
        Ref d = Ref::steal(PyDate_FromDate(year, month, day));
        if (d) return d;
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Ref();
        PyErr_Clear();
    }
    Ref parsed = Ref::steal(PyObject_CallMethod(datetime_class.get(), "strptime", "OO", constr, names.date_format));
    if (!parsed) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            value_error = true;
        }
        return Ref();
    }
    return Ref::steal(PyObject_CallMethod(parsed.get(), "date", nullptr));
}

// int() of a slice of the text, as a 32-bit number.
bool read_piece(PyObject* constr, Py_ssize_t start, Py_ssize_t end, int32_t& out) {
    Ref piece = Ref::steal(PyUnicode_Substring(constr, start, end));
    if (!piece) return false;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(piece.get(), 10));
    return number && dizi::to_int32(number.get(), out);
}

// Stage 2; any failure in it leads to the placeholder.
Ref repair(PyObject* globals, PyObject* constr) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(constr);
    auto clamp = [n](Py_ssize_t i) { return i < n ? i : n; };
    int32_t year, month, day;
    if (!read_piece(constr, 0, clamp(4), year) || !read_piece(constr, clamp(4), clamp(6), month) ||
        !read_piece(constr, clamp(6), n, day)) {
        return Ref();
    }
    if (year == 0) year = 1;
    if (month == 0) month = 1;
    if (month > 12) month = 12;
    if (day == 0) day = 1;
    if (day > 31) day = 31;
    Ref date_class = dizi::lookup_global(globals, names.date);
    if (!date_class) return Ref();
    return Ref::steal(PyObject_CallFunction(date_class.get(), "iii", year, month, day));
}

PyObject* convert_date(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* constr;
    if (!fn->bind(signature, args, nargs, kwnames, &constr)) return nullptr;
    if (!dizi::check_exact_arg(constr, &PyUnicode_Type, "constr", false)) return nullptr;
    PyObject* globals = fn->closure;

    bool value_error;
    Ref result = strict_parse(globals, constr, value_error);
    if (result || !value_error) return result.release();

    result = repair(globals, constr);
    if (result) return result.release();
    PyErr_Clear();

    Ref date_class = dizi::lookup_global(globals, names.date);
    if (!date_class) return nullptr;
    return PyObject_CallFunction(date_class.get(), "iii", 1, 1, 1);
}

}  // namespace

Ref make_convert_date(PyObject* module) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) return Ref();
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return Ref();
    return dizi::new_function({.name = "convert_date",
                               .qualname = "convert_date",
                               .impl = convert_date,
                               .doc = "convert_date(str constr: str) -> date",
                               .annotations = {{"constr", "str"}, {"return", "date"}}},
                              module_name.get(), nullptr, PyModule_GetDict(module));
}

}  // namespace kvdt
