// The billing model's objects as both modules see them: the layouts of Sub,
// GNR, ICD and Bill, and the table of constructors that dizivovududo.formats
// publishes for kvdt_ingest. The two modules are separate shared libraries,
// so the reader reaches the model's code only through this table, found in
// the interpreter's dict rather than in a module namespace.
//
// The layouts and the field helpers below are valid only for an object whose
// type is exactly the model's type (Py_IS_TYPE with the table's type): a
// subclass may override any attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include "convert.hpp"
#include "ref.hpp"

namespace dizi {

namespace model {

// Offsets inside the packed records; both records are stored formats (the
// "struct_bytes" of a pickled Sub or Bill).
namespace sub_layout {
constexpr std::size_t doctor = 0, location = 4, multiplicator = 8, asv = 12, size = 16;
}
namespace bill_layout {
constexpr std::size_t payer = 0, cost_object = 4, transfer_doctor = 8, transfer_location = 12, go_position = 16,
                      tsvg_code = 18, dmp_marking = 19, adt_code = 20, subtype = 21, co_contractor = 23, flags = 24,
                      size = 25;
}

// Flag byte of a Bill: each cached answer has a value bit and a known bit.
namespace bill_flags {
constexpr unsigned char pseudo_gnr = 0x01, pseudo_gnr_known = 0x02;
constexpr unsigned char asv = 0x04, asv_known = 0x08;
constexpr unsigned char skt = 0x10, skt_known = 0x20;
}

// Object fields hold a strong reference, or nullptr once the collector has
// cleared them (read through or_none).
struct Sub {
    PyObject_HEAD
    unsigned char data[sub_layout::size];  // doctor, location, multiplicator, asv: le32 each
    PyObject* nr;
    PyObject* time;
    PyObject* OP_date;
    PyObject* optional_texts;
};

struct GNR {
    PyObject_HEAD
    PyObject* date;
    PyObject* subs;
};

struct ICD {
    PyObject_HEAD
    PyObject* code;
    PyObject* confidence;
    PyObject* location;
    int acute;
};

struct Bill {
    PyObject_HEAD
    unsigned char data[bill_layout::size];
    PyObject* icds;
    PyObject* patient;
    PyObject* quarter;
    PyObject* gnrs;
    PyObject* diagtext;
    PyObject* rlv_relevant;
    int skt;  // the plain `_skt` flag, independent of the cached is_skt
    PyObject* appointment_date;
};

// Positions of the constructors' parameters, in the order of __init__.
namespace sub_param {
enum : std::size_t { nr, doctor, location, multiplicator, time, asv, OP_date, optional_texts, count };
}
namespace gnr_param {
enum : std::size_t { date, subs, count };
}
namespace icd_param {
enum : std::size_t { code, acute, confidence, location, count };
}
namespace bill_param {
enum : std::size_t {
    icds,
    patient,
    quarter,
    gnrs,
    diagtext,
    rlv_relevant,
    skt,
    appointment_date,
    payer,
    cost_object,
    transfer_doctor,
    transfer_location,
    tsvg_code,
    go_position,
    dmp_marking,
    adt_code,
    subtype,
    co_contractor,
    count
};
}

inline Sub* as_sub(PyObject* o) noexcept { return reinterpret_cast<Sub*>(o); }
inline GNR* as_gnr(PyObject* o) noexcept { return reinterpret_cast<GNR*>(o); }
inline ICD* as_icd(PyObject* o) noexcept { return reinterpret_cast<ICD*>(o); }
inline Bill* as_bill(PyObject* o) noexcept { return reinterpret_cast<Bill*>(o); }

// A numeric attribute takes exactly an int: anything else, a bool included,
// gets the argument-type message for "value" (with the subclass note for an
// int subclass).
inline bool require_exact_int(PyObject* value) {
    if (PyLong_CheckExact(value)) return true;
    raise_argument_type("value", "int", value, PyLong_Check(value));
    return false;
}

// Assignment to an unsigned 32-bit number of a packed record, as its
// attribute does it: the bytes keep their value on failure.
inline bool store_packed_u32(unsigned char* p, PyObject* value) {
    std::uint32_t v;
    if (!require_exact_int(value) || !int_to_uint32(value, "unsigned int", v)) return false;
    store_le32(p, v);
    return true;
}

// sub.doctor = value (or location, multiplicator, asv: the offset names it).
inline bool set_sub_number(PyObject* sub, std::size_t offset, PyObject* value) {
    return store_packed_u32(as_sub(sub)->data + offset, value);
}

// sub.optional_texts, borrowed (None when unset).
inline PyObject* sub_optional_texts(PyObject* sub) noexcept { return or_none(as_sub(sub)->optional_texts); }

// sub.time = value and sub.OP_date = value take any object.
inline void set_sub_time(PyObject* sub, PyObject* value) noexcept { assign_field(as_sub(sub)->time, value); }
inline void set_sub_op_date(PyObject* sub, PyObject* value) noexcept { assign_field(as_sub(sub)->OP_date, value); }

// icd.confidence = value or icd.location = value: exactly a str or None, else
// the attribute-type message for "str".
inline bool set_icd_text(PyObject* icd, PyObject* ICD::*field, PyObject* value) {
    if (!check_attribute(value, &PyUnicode_Type)) return false;
    assign_field(as_icd(icd)->*field, value);
    return true;
}

// gnr.subs, borrowed (None when unset).
inline PyObject* gnr_subs(PyObject* gnr) noexcept { return or_none(as_gnr(gnr)->subs); }

}  // namespace model

// Bump when a field of ModelApi changes meaning; adding fields at the end
// needs no bump, since the consumer checks the size.
constexpr std::uint32_t model_api_version = 1;

// Key in the interpreter's dict and name of the capsule holding the table.
inline constexpr const char* model_api_key = "dizivovududo.formats.model_api";

// Each constructor is `Type(*params)` on the exact type: all parameters in
// __init__ order, none nullptr (borrowed), the same checks, conversions and
// Python calls in the same order. It returns a new reference, or nullptr with
// the exception set.
using ModelConstructor = PyObject* (*)(PyObject* const* params) noexcept;

struct ModelApi {
    std::size_t size;  // sizeof(ModelApi) as formats was built
    std::uint32_t version;
    PyTypeObject* sub_type;
    PyTypeObject* gnr_type;
    PyTypeObject* icd_type;
    PyTypeObject* bill_type;
    ModelConstructor new_sub;   // sub_param::count parameters; OP_date, optional_texts default None
    ModelConstructor new_gnr;   // gnr_param::count; subs defaults None
    ModelConstructor new_icd;   // icd_param::count, all required
    ModelConstructor new_bill;  // bill_param::count; start from bill_defaults
    // The values Bill.__init__ binds to parameters not given, in parameter
    // order (borrowed, alive as long as the process).
    PyObject* const* bill_defaults;
};

// The table formats published at the end of its start-up, or nullptr (no
// exception) when there is none or it was built against another version.
// The table is static data of formats, which is never unloaded, so the
// pointer stays valid after the capsule is gone.
inline const ModelApi* find_model_api() noexcept {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (interp == nullptr) return nullptr;
    PyObject* found = nullptr;
    int present = PyDict_GetItemStringRef(interp, model_api_key, &found);
    Ref capsule = Ref::steal(found);
    if (present <= 0) {
        if (present < 0) PyErr_Clear();
        return nullptr;
    }
    auto* api = static_cast<const ModelApi*>(PyCapsule_GetPointer(capsule.get(), model_api_key));
    if (api == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return api->version == model_api_version && api->size >= sizeof(ModelApi) ? api : nullptr;
}

}  // namespace dizi
