// Quarter: the billing quarter, a named tuple (year, quarter) that moves by
// whole quarters with + and -, carrying into and borrowing from the year.
#include <cstdint>

#include "args.hpp"
#include "class_builder.hpp"
#include "convert.hpp"
#include "named_tuples.hpp"
#include "semantics.hpp"

namespace formats {

namespace {

using dizi::Function;

// The class made at start-up and what calling it depends on; while the global
// `Quarter` is this class unchanged, a step builds its result directly.
struct OriginalClass {
    PyObject* cls = nullptr;
    PyObject* metatype = nullptr;
    PyObject* new_ = nullptr;  // the __new__ in its namespace
} original;

const char* const operator_params[] = {"self", "other"};
const char* const step_params[] = {"self", "distance"};
const dizi::Signature sub_sig("__sub__", operator_params, 2);
const dizi::Signature add_sig("__add__", operator_params, 2);
const dizi::Signature earlier_sig("_earlier_quarter", step_params, 1);
const dizi::Signature next_sig("_next_quarter", step_params, 1);

// --- the quarter arithmetic, free of interpreter objects -------------------

// Truncates to 32 bits: the steps are 32-bit arithmetic, and huge distances
// wrap instead of overflowing.
constexpr int32_t wrap32(int64_t v) noexcept { return static_cast<int32_t>(v); }

void step_earlier(int32_t& year, int32_t& quarter, int32_t distance) noexcept {
    int32_t q = wrap32(int64_t{quarter} - distance);
    if (q < 1) {
        int64_t n = (4 - int64_t{q}) / 4;
        year = wrap32(int64_t{year} - n);
        q = wrap32(int64_t{q} + 4 * n);
    }
    quarter = q;
}

void step_later(int32_t& year, int32_t& quarter, int32_t distance) noexcept {
    int32_t q = wrap32(int64_t{quarter} + distance);
    if (q > 4) {
        int64_t n = (int64_t{q} - 1) / 4;
        year = wrap32(int64_t{year} + n);
        q = wrap32(int64_t{q} - 4 * n);
    }
    quarter = q;
}

// --- helpers ---------------------------------------------------------------

// 1 when calling `cls` is calling the class made at start-up, unchanged; 0
// otherwise; -1 with an exception set.
int is_original_class(PyObject* cls) {
    if (original.cls == nullptr || cls != original.cls ||
        Py_TYPE(cls) != reinterpret_cast<PyTypeObject*>(original.metatype)) {
        return 0;
    }
    // Calling the class runs its own __new__ and __init__: only while these
    // are the named tuple's own is building the tuple directly the same.
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!ns) return -1;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(ns.get(), model_names.dunder_new, &found) < 0) return -1;
    Ref new_ = Ref::steal(found);
    if (new_.get() != original.new_) return 0;
    int has_init = PyDict_GetItemRef(ns.get(), model_names.dunder_init, &found);
    Ref init = Ref::steal(found);
    return has_init < 0 ? -1 : !has_init;
}

// Quarter(year, quarter) with whatever the module binds as `Quarter` now.
PyObject* new_quarter(PyObject* globals, int32_t year, int32_t quarter) {
    Ref cls = dizi::lookup_global(globals, model_names.quarter_class);
    if (!cls) return nullptr;
    Ref y = Ref::steal(PyLong_FromLong(year));
    Ref q = Ref::steal(PyLong_FromLong(quarter));
    if (!y || !q) return nullptr;
    int direct = is_original_class(cls.get());
    if (direct < 0) return nullptr;
    if (direct) {
        // What the named tuple's __new__ does: tuple.__new__(cls, (year, quarter)).
        Ref items = Ref::steal(PyTuple_Pack(2, y.get(), q.get()));
        if (!items) return nullptr;
        Ref args = Ref::steal(PyTuple_Pack(1, items.get()));
        if (!args) return nullptr;
        return PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.get()), args.get(), nullptr);
    }
    PyObject* argv[] = {y.get(), q.get()};
    return PyObject_Vectorcall(cls.get(), argv, 2, nullptr);
}

PyObject* step(Function* fn, const dizi::Signature& sig, bool later, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    PyObject* a[2];
    if (!fn->bind(sig, args, nargs, kwnames, a)) return nullptr;
    int32_t distance;
    if (!dizi::to_int32(a[1], distance)) return nullptr;
    Ref first, second;
    if (!dizi::unpack_pair(a[0], first, second)) return nullptr;
    int32_t year, quarter;
    if (!dizi::to_int32(first.get(), year) || !dizi::to_int32(second.get(), quarter)) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    if (later) {
        step_later(year, quarter, distance);
    } else {
        step_earlier(year, quarter, distance);
    }
    Py_END_ALLOW_THREADS
    return new_quarter(globals_of(fn), year, quarter);
}

PyObject* raise_unsupported(char op, PyObject* self, PyObject* other) {
    Ref self_cls = Ref::steal(PyObject_GetAttrString(self, "__class__"));
    if (!self_cls) return nullptr;
    Ref self_name = Ref::steal(PyObject_GetAttrString(self_cls.get(), "__name__"));
    if (!self_name) return nullptr;
    Ref other_cls = Ref::steal(PyObject_GetAttrString(other, "__class__"));
    if (!other_cls) return nullptr;
    Ref other_name = Ref::steal(PyObject_GetAttrString(other_cls.get(), "__name__"));
    if (!other_name) return nullptr;
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %c: '%S' and '%S'", op, self_name.get(),
                 other_name.get());
    return nullptr;
}

// other <op> 0, by the operand's own comparison and truth value.
int compare_with_zero(PyObject* other, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(other, model_names.zero, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// self.<method>(distance), looked up on the instance so that subclasses
// overriding the steps change the operators too.
PyObject* call_step(PyObject* self, PyObject* method, PyObject* distance, bool negate) {
    Ref value = negate ? Ref::steal(PyNumber_Negative(distance)) : Ref::borrow(distance);
    if (!value) return nullptr;
    return PyObject_CallMethodOneArg(self, method, value.get());
}

// q + other and q - other.
PyObject* operate(Function* fn, const dizi::Signature& sig, char op, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
    PyObject* a[2];
    if (!fn->bind(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* self = a[0];
    PyObject* other = a[1];
    if (!PyLong_Check(other)) return raise_unsupported(op, self, other);
    // q + n steps forward for n > 0, q - n backward; the negative side is
    // tested first for +, the positive side first for -.
    bool adding = op == '+';
    int hit = compare_with_zero(other, adding ? Py_LT : Py_GT);
    if (hit < 0) return nullptr;
    if (hit) return call_step(self, model_names.earlier_quarter, other, adding);
    hit = compare_with_zero(other, adding ? Py_GT : Py_LT);
    if (hit < 0) return nullptr;
    if (hit) return call_step(self, model_names.next_quarter, other, !adding);
    return Py_NewRef(self);
}

PyObject* quarter_sub(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return operate(fn, sub_sig, '-', args, nargs, kwnames);
}

PyObject* quarter_add(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return operate(fn, add_sig, '+', args, nargs, kwnames);
}

PyObject* quarter_earlier(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return step(fn, earlier_sig, false, args, nargs, kwnames);
}

PyObject* quarter_next(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return step(fn, next_sig, true, args, nargs, kwnames);
}

}  // namespace

bool make_quarter(PyObject* m) {
    Ref named_tuple = dizi::module_global(m, "NamedTuple");
    if (!named_tuple) return false;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return false;
    Ref step_defaults = Ref::steal(PyTuple_Pack(1, one.get()));
    if (!step_defaults) return false;

    Ref sub = new_member(m, {.name = "__sub__", .qualname = "Quarter.__sub__", .impl = quarter_sub});
    Ref add = new_member(m, {.name = "__add__", .qualname = "Quarter.__add__", .impl = quarter_add});
    Ref earlier = new_member(m,
                             {.name = "_earlier_quarter",
                              .qualname = "Quarter._earlier_quarter",
                              .impl = quarter_earlier,
                              .annotations = {{"return", "Quarter"}}},
                             step_defaults.get());
    Ref next = new_member(m,
                          {.name = "_next_quarter",
                           .qualname = "Quarter._next_quarter",
                           .impl = quarter_next,
                           .annotations = {{"return", "Quarter"}}},
                          step_defaults.get());
    if (!sub || !add || !earlier || !next) return false;

    Ref cls = build_class(named_tuple.get(), "Quarter", {{"year", "int"}, {"quarter", "int"}},
                          {{"__sub__", sub.get()},
                           {"__add__", add.get()},
                           {"_earlier_quarter", earlier.get()},
                           {"_next_quarter", next.get()}});
    if (!cls) return false;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "NamedTuple did not make a class");
        return false;
    }
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
    if (!ns) return false;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(ns.get(), model_names.dunder_new, &found) < 0) return false;
    Ref new_ = Ref::steal(found);
    if (!dizi::bind_global(m, "Quarter", cls)) return false;

    // Kept for the process, like the module itself; a start-up run again
    // after a failed one replaces them. Without a __new__ of its own the
    // class is never built directly.
    dizi::assign_field(original.cls, new_ ? cls.get() : nullptr);
    dizi::assign_field(original.metatype, reinterpret_cast<PyObject*>(Py_TYPE(cls.get())));
    dizi::assign_field(original.new_, new_.get());
    return true;
}

}  // namespace formats
