// The extension types of the billing model (Sub, GNR, ICD, Bill): the
// packed-record fields they share and the pieces the start-up hooks need from
// each type's file. Their object layouts live in model_api.hpp, shared with
// kvdt_ingest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include "args.hpp"
#include "convert.hpp"
#include "fields.hpp"
#include "function.hpp"
#include "model_api.hpp"
#include "module_support.hpp"
#include "pickle_form.hpp"
#include "state.hpp"

namespace formats {

// --- object layouts --------------------------------------------------------

// Shared with kvdt_ingest, which reads and writes fields of exact instances.
using dizi::model::Bill;
using dizi::model::GNR;
using dizi::model::ICD;
using dizi::model::Sub;
namespace sub_layout = dizi::model::sub_layout;
namespace bill_layout = dizi::model::bill_layout;
namespace bill_flags = dizi::model::bill_flags;
// The layout behind an object already known to be of the type (or a subclass).
using dizi::model::as_bill;
using dizi::model::as_gnr;
using dizi::model::as_icd;
using dizi::model::as_sub;

extern PyTypeObject SubType;
extern PyTypeObject GNRType;
extern PyTypeObject ICDType;
extern PyTypeObject BillType;

extern const dizi::PickleForm gnr_pickle;
extern const dizi::PickleForm icd_pickle;

// The namespace the types read their globals from at call time. Owned: the
// types outlive a failed start-up, whose module may then be freed.
extern PyObject* model_globals;

// True when assertions were enabled (builtins.__debug__) as the module started.
extern bool assertions_enabled;

using dizi::or_none;

// --- numeric fields of a packed record -------------------------------------

enum class Width : std::uint8_t { U8, U16, U32, S16 };

struct PackedField {
    const char* name;
    Width width;
    std::size_t offset;  // from the start of the object, so one table row names one field
};

inline unsigned char* packed_bytes(PyObject* self, const PackedField& f) noexcept {
    return reinterpret_cast<unsigned char*>(self) + f.offset;
}

inline long long load_packed(PyObject* self, const PackedField& f) noexcept {
    const unsigned char* p = packed_bytes(self, f);
    switch (f.width) {
        case Width::U8: return p[0];
        case Width::U16: return dizi::load_le16(p);
        case Width::U32: return dizi::load_le32(p);
        case Width::S16: return static_cast<std::int16_t>(dizi::load_le16(p));
    }
    return 0;
}

// Stores a value already known to fit the field.
inline void store_packed_raw(PyObject* self, const PackedField& f, long long v) noexcept {
    unsigned char* p = packed_bytes(self, f);
    switch (f.width) {
        case Width::U8: p[0] = static_cast<unsigned char>(v); break;
        case Width::U16:
        case Width::S16: dizi::store_le16(p, static_cast<std::uint16_t>(v)); break;
        case Width::U32: dizi::store_le32(p, static_cast<std::uint32_t>(v)); break;
    }
}

// Assignment to a numeric property: exactly an int within the field's range;
// the field keeps its value on failure.
inline bool store_packed(PyObject* self, const PackedField& f, PyObject* value) {
    // kvdt_ingest stores the numbers of a Sub through the same 32-bit rule.
    if (f.width == Width::U32) return dizi::model::store_packed_u32(packed_bytes(self, f), value);
    if (!dizi::model::require_exact_int(value)) return false;
    if (f.width == Width::S16) {
        std::int32_t v;
        if (!dizi::int_to_signed(value, "short", INT16_MIN, INT16_MAX, v)) return false;
        store_packed_raw(self, f, v);
        return true;
    }
    std::uint32_t v;
    bool ok = f.width == Width::U16 ? dizi::int_to_unsigned(value, "unsigned short", 0xFFFF, v)
                                    : dizi::int_to_unsigned(value, "unsigned char", 0xFF, v);
    if (!ok) return false;
    store_packed_raw(self, f, v);
    return true;
}

inline PyObject* packed_getter(PyObject* self, void* closure) {
    return PyLong_FromLongLong(load_packed(self, *static_cast<const PackedField*>(closure)));
}

inline int packed_setter(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return dizi::raise_cannot_delete();
    return store_packed(self, *static_cast<const PackedField*>(closure), value) ? 0 : -1;
}

inline PyGetSetDef packed_getset(const PackedField& f) {
    return PyGetSetDef{f.name, packed_getter, packed_setter, nullptr, const_cast<PackedField*>(&f)};
}

// --- methods ---------------------------------------------------------------

// A fast-call method body; `self` is already known to be of the right type.
using MethodBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Method-table entry for a body.
inline PyMethodDef method_def(const char* name, MethodBody body) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(body)), METH_FASTCALL | METH_KEYWORDS,
            nullptr};
}

// The function object that replaces a method-table entry: it receives self
// as its first argument, which a plain function does not check for us.
template <PyTypeObject* T, MethodBody M>
PyObject* method_function(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::method_self(fn, T, args, nargs)) return nullptr;
    return M(args[0], args + 1, nargs - 1, kwnames);
}

// Method bodies installed as function objects at start-up.
PyObject* sub_getstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sub_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sub_asdict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* gnr_asdict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* icd_asdict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bill_getstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bill_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bill_is_tsvg_with_special_codes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* bill_asdict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The ten numbers of a Bill in the order of its properties and of __init__.
enum BillNumber {
    n_payer,
    n_cost_object,
    n_transfer_doctor,
    n_transfer_location,
    n_tsvg_code,
    n_go_position,
    n_dmp_marking,
    n_adt_code,
    n_subtype,
    n_co_contractor,
    bill_number_count
};
extern const PackedField bill_numbers[bill_number_count];

// Type(*params) on the exact types, for the table published to kvdt_ingest:
// each runs its type's __init__ body on parameters already bound.
PyObject* new_sub(PyObject* const* params) noexcept;
PyObject* new_gnr(PyObject* const* params) noexcept;
PyObject* new_icd(PyObject* const* params) noexcept;
PyObject* new_bill(PyObject* const* params) noexcept;
// Allocation by the type's tp_new, then its __init__ body on bound parameters.
template <PyTypeObject* T, newfunc New, bool (*InitBound)(PyObject*, PyObject* const*)>
PyObject* construct_bound(PyObject* const* params) noexcept {
    Ref self = Ref::steal(New(T, nullptr, nullptr));
    if (!self || !InitBound(self.get(), params)) return nullptr;
    return self.release();
}
// What Bill.__init__ binds to a parameter not given; filled at start-up.
extern PyObject* bill_init_defaults[dizi::model::bill_param::count];

// OptionalTexts() for a falsy optional_texts of Sub.__init__, `cls` being the
// global as looked up for this call (declarations.cpp).
Ref call_optional_texts(PyObject* cls);

// Bill.__slots__, the names of its object fields in declared order.
Ref bill_slots();

// Bill classification properties (bill_classifications.cpp).
PyObject* bill_get_is_tsvg(PyObject* self, void*);
PyObject* bill_get_is_hzv(PyObject* self, void*);
PyObject* bill_get_is_hzv_pseudo_gnr(PyObject* self, void*);
PyObject* bill_get_has_asv(PyObject* self, void*);
PyObject* bill_get_is_skt(PyObject* self, void*);
int bill_set_is_skt(PyObject* self, PyObject* value, void*);
// is_skt := truth, keeping the other cached answers.
void bill_store_is_skt(PyObject* self, bool value) noexcept;

// Readies a type and interns the names its methods use; called by
// ready_extension_types in binding order.
bool ready_sub_type();
bool ready_gnr_type();
bool ready_icd_type();
bool ready_bill_type();

// --- small helpers shared by the types' files ------------------------------

// A new dict of `n` entries in order; keys and values are borrowed.
inline PyObject* new_dict(PyObject* const* keys, PyObject* const* values, std::size_t n) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(d.get(), keys[i], values[i]) < 0) return nullptr;
    }
    return d.release();
}

// state[key] of a saved state: an exact dict by lookup (KeyError with the key
// when missing), anything else through its subscript.
inline Ref state_item(PyObject* state, PyObject* key) {
    if (PyDict_CheckExact(state)) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(state, key, &value) == 0) PyErr_SetObject(PyExc_KeyError, key);
        return Ref::steal(value);
    }
    return Ref::steal(PyObject_GetItem(state, key));
}

// Copies a saved "struct_bytes" into a packed record of `size` bytes; a wrong
// length leaves the record as it was.
inline bool restore_struct_bytes(unsigned char* data, Py_ssize_t size, PyObject* value, const char* mismatch) {
    if (!dizi::check_attribute(value, &PyBytes_Type)) return false;
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    if (PyBytes_GET_SIZE(value) != size) {
        PyErr_SetString(PyExc_ValueError, mismatch);
        return false;
    }
    std::memcpy(data, PyBytes_AS_STRING(value), static_cast<std::size_t>(size));
    return true;
}

}  // namespace formats
