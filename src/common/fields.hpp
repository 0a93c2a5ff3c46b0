// Typed object fields: one description per field drives its getter, its
// setter (with the shared messages and deletion rules) and the pickled state.
#pragma once

#include <cstddef>
#include <cstdint>
#include "convert.hpp"

namespace dizi {

enum class Kind : std::uint8_t {
    Object,  // any object; deleting sets None
    Str,     // exactly str or None
    List,
    Dict,
    Set,
    Bytes,
    Tuple,
    Bool,   // stored as int 0/1, read as True/False, set by truth value
    Int32,  // stored as int32_t, set through the 32-bit conversion
};

struct Field {
    const char* name;
    Kind kind;
    Py_ssize_t offset;  // of a PyObject*, int or int32_t member

    PyObject*& object(PyObject* self) const noexcept {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    }
    int& flag(PyObject* self) const noexcept {
        return *reinterpret_cast<int*>(reinterpret_cast<char*>(self) + offset);
    }
    std::int32_t& int32(PyObject* self) const noexcept {
        return *reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(self) + offset);
    }
    bool holds_object() const noexcept { return kind != Kind::Bool && kind != Kind::Int32; }
};

// The built-in type a typed object field accepts, or nullptr for Kind::Object.
PyTypeObject* field_type(Kind kind) noexcept;

// Reads a field as a new reference.
PyObject* read_field(PyObject* self, const Field& f);
// Stores a value under the field's rules (value != nullptr); the field keeps
// its old value on failure.
bool store_field(PyObject* self, const Field& f, PyObject* value);

// PyGetSetDef callbacks; the closure is the `const Field*`.
PyObject* field_getter(PyObject* self, void* closure);
int field_setter(PyObject* self, PyObject* value, void* closure);

inline PyGetSetDef getset(const Field& f, const char* doc = nullptr) {
    return PyGetSetDef{f.name, field_getter, field_setter, doc, const_cast<Field*>(&f)};
}

}  // namespace dizi
