/*
 * Reads and writes object members through Field descriptions, choosing the C representation by
 * kind. The getter and setter callbacks recover the Field from their closure and hand over to
 * read_field and store_field, so attribute access follows the same rules as direct calls to those
 * two.
 */
#include "fields.hpp"

namespace dizi {

PyTypeObject* field_type(Kind kind) noexcept {
    switch (kind) {
        case Kind::Str: return &PyUnicode_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Dict: return &PyDict_Type;
        case Kind::Set: return &PySet_Type;
        case Kind::Bytes: return &PyBytes_Type;
        case Kind::Tuple: return &PyTuple_Type;
        default: return nullptr;
    }
}

PyObject* read_field(PyObject* self, const Field& f) {
    switch (f.kind) {
        case Kind::Bool: return PyBool_FromLong(f.flag(self));
        case Kind::Int32: return PyLong_FromLong(f.int32(self));
        default: {
            PyObject* o = f.object(self);
            // A slot that was never filled reads as None instead of exposing a null pointer.
            return Py_NewRef(o ? o : Py_None);
        }
    }
}

bool store_field(PyObject* self, const Field& f, PyObject* value) {
    switch (f.kind) {
        case Kind::Bool: {
            // The truth test can run Python code and fail, so its result is held in a local and
            // the field is written only on success.
            int t = truth(value);
            if (t < 0) return false;
            f.flag(self) = t;
            return true;
        }
        case Kind::Int32: {
            std::int32_t v;
            if (!to_int32(value, v)) return false;
            f.int32(self) = v;
            return true;
        }
        // Needs its own case: field_type gives nullptr for this kind, and check_attribute below
        // reads the expected type's name when it refuses a value.
        case Kind::Object:
            assign_field(f.object(self), value);
            return true;
        default:
            if (!check_attribute(value, field_type(f.kind))) return false;
            assign_field(f.object(self), value);
            return true;
    }
}

PyObject* field_getter(PyObject* self, void* closure) {
    return read_field(self, *static_cast<const Field*>(closure));
}

int field_setter(PyObject* self, PyObject* value, void* closure) {
    const Field& f = *static_cast<const Field*>(closure);
    // A null value means `del obj.attr`. Object fields fall back to None; Bool and Int32 fields
    // have no empty state, so deletion is refused.
    if (value == nullptr) {
        if (!f.holds_object()) return raise_cannot_delete();
        assign_field(f.object(self), Py_None);
        return 0;
    }
    return store_field(self, f, value) ? 0 : -1;
}

}  // namespace dizi
