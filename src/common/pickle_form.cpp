/*
 * Turns an object into its pickled form and back, driven by the field table in a PickleForm.
 * pickle_reduce reads the fields into a state tuple and either nests it in the arguments of the
 * unpickling function or hands it over separately. pickle_unpickle checks the checksum, makes a
 * bare instance and applies a nested state at once; a separate state arrives later through
 * pickle_setstate. Both ways end in apply_pickle_state, so the item order written by pickle_reduce
 * must match the order read there.
 */
#include "pickle_form.hpp"

#include <cstdio>
#include "args.hpp"
#include "module_support.hpp"

namespace dizi {

PyObject* pickle_reduce(PyObject* self, const PickleForm& form) {
    Ref state = Ref::steal(PyTuple_New(form.count));
    if (!state) return nullptr;
    bool separate = false;
    for (Py_ssize_t i = 0; i < form.count; ++i) {
        const Field& f = *form.fields[i];
        PyObject* value = read_field(self, f);
        if (value == nullptr) return nullptr;
        // An object field may lead back to self. Pickle remembers an object once its constructor
        // call is written and saves a separate state only after that, so such a cycle can be
        // resolved.
        if (f.holds_object() && value != Py_None) separate = true;
        // The tuple takes over the reference in value, so nothing is released here. On an early
        // return the tuple frees the items set so far.
        PyTuple_SET_ITEM(state.get(), i, value);
    }
    PyObject* raw_dict = nullptr;
    if (PyObject_GetOptionalAttrString(self, "__dict__", &raw_dict) < 0) return nullptr;
    Ref dict = Ref::steal(raw_dict);
    if (dict && dict.get() != Py_None) {
        int nonempty = PyObject_IsTrue(dict.get());
        if (nonempty < 0) return nullptr;
        if (nonempty) {
            Ref extra = Ref::steal(PyTuple_Pack(1, dict.get()));
            if (!extra) return nullptr;
            // The instance dict travels as one extra item after the fields: with two fields the
            // state has three items, and apply_pickle_state finds the dict at index 2.
            state = Ref::steal(PySequence_Concat(state.get(), extra.get()));
            if (!state) return nullptr;
            separate = true;
        }
    }
    Ref name = Ref::steal(PyUnicode_FromString(form.unpickle_name));
    if (!name) return nullptr;
    Ref fn = lookup_global(*form.module_dict, name.get());
    Ref checksum = Ref::steal(PyLong_FromLong(form.written));
    if (!fn || !checksum) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (separate) {
        // None in the state position tells pickle_unpickle to create the object only; the state is
        // the third item of the result.
        Ref args = Ref::steal(PyTuple_Pack(3, type, checksum.get(), Py_None));
        if (!args) return nullptr;
        return PyTuple_Pack(3, fn.get(), args.get(), state.get());
    }
    // Plain values cannot form a cycle, so the state goes inside the call. Two such fields a and b
    // give (fn, (type, checksum, (a, b))).
    Ref args = Ref::steal(PyTuple_Pack(3, type, checksum.get(), state.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, fn.get(), args.get());
}

bool apply_pickle_state(PyObject* self, PyObject* state, const PickleForm& form) {
    // The tuple is immutable and the caller keeps it alive, so its items stay
    // valid while conversions run Python code.
    Py_ssize_t size = PyTuple_GET_SIZE(state);
    // Fields are stored as the loop goes: with two declared fields and a one-item state, the first
    // is already set when the IndexError is raised.
    for (Py_ssize_t i = 0; i < form.count; ++i) {
        if (i >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        if (!store_field(self, *form.fields[i], PyTuple_GET_ITEM(state, i))) return false;
    }
    if (size > form.count) {
        PyObject* extra = PyTuple_GET_ITEM(state, form.count);
        int t = PyObject_IsTrue(extra);
        if (t < 0) return false;
        if (t) {
            // __dict__ is fetched only for a non-empty extra, and its entries are merged into the
            // existing ones instead of replacing them.
            Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
            if (!dict) return false;
            Ref r = Ref::steal(PyObject_CallMethod(dict.get(), "update", "O", extra));
            if (!r) return false;
        }
    }
    return true;
}

PyObject* pickle_setstate(PyObject* self, PyObject* state, const PickleForm& form) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "cannot pass None into a C function argument that is declared 'not None'");
        return nullptr;
    }
    // apply_pickle_state uses unchecked tuple macros, so this test has to come first. Tuple
    // subclasses are refused too.
    if (!PyTuple_CheckExact(state)) {
        raise_attribute_type("tuple", state);
        return nullptr;
    }
    if (!apply_pickle_state(self, state, form)) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// Python's "%x" of a signed number: a minus sign before the digits.
void format_hex(char* buf, std::size_t size, std::int32_t value) {
    // Widening first keeps -v in range for the smallest value: -2147483648 prints as -80000000.
    long long v = value;
    if (v < 0) {
        std::snprintf(buf, size, "-%llx", -v);
    } else {
        std::snprintf(buf, size, "%llx", v);
    }
}

void raise_incompatible(const PickleForm& form, std::int32_t checksum) {
    Ref pickle = import_module("pickle");
    if (!pickle) return;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return;
    char given[24], a[24], b[24], c[24];
    format_hex(given, sizeof given, checksum);
    format_hex(a, sizeof a, form.accepted[0]);
    format_hex(b, sizeof b, form.accepted[1]);
    format_hex(c, sizeof c, form.accepted[2]);
    Ref message = Ref::steal(PyUnicode_FromFormat("Incompatible checksums (0x%s vs (0x%s, 0x%s, 0x%s) = (%s))",
                                                  given, a, b, c, form.field_list));
    if (!message) return;
    PyErr_SetObject(error.get(), message.get());
}

}  // namespace

PyObject* pickle_unpickle(const PickleForm& form, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
    // The name in the messages is the function's own.
    const Signature sig(form.unpickle_name, params, 3);
    PyObject* bound[3];
    if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
    std::int32_t checksum;
    if (!to_int32(bound[1], checksum)) return nullptr;
    PyObject* state = bound[2];
    if (!check_exact_arg(state, &PyTuple_Type, "__pyx_state", true)) return nullptr;
    // Tested before the object exists, so an unknown layout never reaches the field stores.
    if (checksum != form.accepted[0] && checksum != form.accepted[1] && checksum != form.accepted[2]) {
        raise_incompatible(form, checksum);
        return nullptr;
    }
    Ref obj;
    PyObject* type = bound[0];
    if (type == reinterpret_cast<PyObject*>(form.type)) {
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        // Calling tp_new directly creates the instance without running __init__; the fields get
        // their pickled values from the state.
        obj = Ref::steal(form.type->tp_new(form.type, empty.get(), nullptr));
    } else {
        // The runtime's own checks and messages for a type that is not a subclass.
        obj = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(form.type), "__new__", "O", type));
    }
    if (!obj) return nullptr;
    if (state != Py_None && !apply_pickle_state(obj.get(), state, form)) return nullptr;
    return obj.release();
}

}  // namespace dizi
