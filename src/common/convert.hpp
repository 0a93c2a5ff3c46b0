// Type checks and integer conversions with the messages shared by both modules.
#pragma once

#include <cstdint>
#include "ref.hpp"

namespace dizi {

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"; with
// `subclass_note` the exception also carries the note on strict type tests.
void raise_argument_type(const char* param, const char* expected, PyObject* value, bool subclass_note);

// Exact-type parameter test (str, list, dict, set, tuple, int): subclasses are
// refused with the note. `none_ok` lets None through.
bool check_exact_arg(PyObject* value, PyTypeObject* expected, const char* param, bool none_ok);

// Parameter typed with one of the system's own classes: subclasses are fine,
// the message names the class by its full name.
bool check_instance_arg(PyObject* value, PyTypeObject* expected, const char* param);

// "Expected %s, got %.200s"
void raise_attribute_type(const char* expected, PyObject* value);
// Attribute or saved-state element typed as a built-in: exactly that type or None.
inline bool check_attribute(PyObject* value, PyTypeObject* expected) {
    if (value == Py_None || Py_IS_TYPE(value, expected)) return true;
    raise_attribute_type(expected->tp_name, value);
    return false;
}

// NotImplementedError "__del__", for deleting a numeric or truth-value attribute.
int raise_cannot_delete();

// Int parameter: an exact int is returned unchanged, another number becomes
// int(value), anything else raises the argument-type message for "int"
// (without the subclass note).
Ref coerce_int_param(PyObject* value, const char* param);

// 32-bit integer parameter or attribute: int and bool directly, other objects
// through __int__ ("an integer is required" when there is none).
bool to_int32(PyObject* value, int32_t& out);

// Range checks of packed fields. `value` must be an int (exact or subclass).
// The messages are those the runtime gives on a platform whose C long is
// 32 bits, so stored files and callers see the same text everywhere.
bool int_to_uint32(PyObject* value, const char* ctype, uint32_t& out);
bool int_to_unsigned(PyObject* value, const char* ctype, uint32_t max, uint32_t& out);
bool int_to_signed(PyObject* value, const char* ctype, int32_t min, int32_t max, int32_t& out);

// Truth value as 0/1, -1 with the exception of the object's truth test.
inline int truth(PyObject* value) { return PyObject_IsTrue(value); }

// Little-endian loads and stores for packed records.
inline uint32_t load_le32(const unsigned char* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t load_le16(const unsigned char* p) noexcept {
    return static_cast<uint16_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8);
}
inline void store_le32(unsigned char* p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void store_le16(unsigned char* p, uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace dizi
