// Bill: one treatment case. Its ten numbers and the byte of cached answers
// form a 25-byte little-endian record inside the object; that record is the
// "struct_bytes" of the pickled state, so its layout is a stored format.
#include "model_types.hpp"

namespace formats {

namespace {

// PackedField offsets count from the start of the object, not of the record, so each one in
// bill_numbers adds this base.
constexpr std::size_t data_at = offsetof(Bill, data);
// In the order of bill_numbers: index 5 is go_position with 26, index 8 is subtype with -1. These
// are stored without a range check, so each must fit the width its entry declares.
constexpr long long number_defaults[bill_number_count] = {0, 0, 0, 0, 0, 26, 0, 0, -1, 0};

const dizi::Field icds_field{"icds", dizi::Kind::List, offsetof(Bill, icds)};
const dizi::Field patient_field{"patient", dizi::Kind::Object, offsetof(Bill, patient)};
const dizi::Field quarter_field{"quarter", dizi::Kind::Object, offsetof(Bill, quarter)};
const dizi::Field gnrs_field{"gnrs", dizi::Kind::List, offsetof(Bill, gnrs)};
const dizi::Field diagtext_field{"diagtext", dizi::Kind::Str, offsetof(Bill, diagtext)};
const dizi::Field rlv_relevant_field{"rlv_relevant", dizi::Kind::Set, offsetof(Bill, rlv_relevant)};
// The plain flag behind is_skt, kept outside the packed record. It is pickled under its own name
// "_skt", while asdict reports "is_skt".
const dizi::Field skt_field{"_skt", dizi::Kind::Bool, offsetof(Bill, skt)};
const dizi::Field appointment_date_field{"appointment_date", dizi::Kind::Object, offsetof(Bill, appointment_date)};

// Declared order of the object fields: the saved state and __slots__.
const dizi::Field* const object_fields[] = {&icds_field,   &patient_field,      &quarter_field, &gnrs_field,
                                            &diagtext_field, &rlv_relevant_field, &skt_field,
                                            &appointment_date_field};
constexpr std::size_t object_field_count = std::size(object_fields);

const char* const init_params[] = {"icds",      "patient",         "quarter",           "gnrs",
                                   "diagtext",  "rlv_relevant",    "skt",               "appointment_date",
                                   "payer",     "cost_object",     "transfer_doctor",   "transfer_location",
                                   "tsvg_code", "go_position",     "dmp_marking",       "adt_code",
                                   "subtype",   "co_contractor"};
const dizi::Signature init_sig("__init__", init_params, 0);
constexpr Py_ssize_t first_number_param = dizi::model::bill_param::payer;
static_assert(std::size(init_params) == dizi::model::bill_param::count);

// State keys (object fields in declared order, then "struct_bytes"), then the
// asdict-only keys.
enum Key {
    k_icds,
    k_patient,
    k_quarter,
    k_gnrs,
    k_diagtext,
    k_rlv_relevant,
    k_skt,
    k_appointment_date,
    k_struct_bytes,
    k_is_skt,
    key_count
};
const char* const key_texts[key_count] = {"icds",     "patient",      "quarter", "gnrs",
                                          "diagtext", "rlv_relevant", "_skt",    "appointment_date",
                                          "struct_bytes", "is_skt"};
static_assert(k_struct_bytes == object_field_count, "the state keys start with the object fields");
PyObject* keys[key_count];
PyObject* number_keys[bill_number_count];

// The body of __init__ after binding; a failure leaves the fields assigned
// before it.
bool init_bound(PyObject* self, PyObject* const* a) {
    namespace p = dizi::model::bill_param;
    int skt = PyObject_IsTrue(a[p::skt]);
    if (skt < 0) return false;
    // A number that is the default object itself is an int known to fit: it
    // is stored as it is.
    Ref numbers[bill_number_count];
    for (int i = 0; i < bill_number_count; ++i) {
        PyObject* given = a[first_number_param + i];
        if (given == bill_init_defaults[first_number_param + i]) continue;
        numbers[i] = dizi::coerce_int_param(given, bill_numbers[i].name);
        if (!numbers[i]) return false;
    }
    if (!dizi::check_exact_arg(a[p::icds], &PyList_Type, "icds", true) ||
        !dizi::check_exact_arg(a[p::gnrs], &PyList_Type, "gnrs", true) ||
        !dizi::check_exact_arg(a[p::diagtext], &PyUnicode_Type, "diagtext", false) ||
        !dizi::check_exact_arg(a[p::rlv_relevant], &PySet_Type, "rlv_relevant", true)) {
        return false;
    }
    Ref icds_value = a[p::icds] == Py_None ? Ref::steal(PyList_New(0)) : Ref::borrow(a[p::icds]);
    if (!icds_value) return false;
    Ref gnrs_value = a[p::gnrs] == Py_None ? Ref::steal(PyList_New(0)) : Ref::borrow(a[p::gnrs]);
    if (!gnrs_value) return false;
    Ref rlv_value = a[p::rlv_relevant] == Py_None ? Ref::steal(PySet_New(nullptr)) : Ref::borrow(a[p::rlv_relevant]);
    if (!rlv_value) return false;

    Bill* b = as_bill(self);
    dizi::assign_field(b->icds, std::move(icds_value));
    dizi::assign_field(b->patient, a[p::patient]);
    dizi::assign_field(b->quarter, a[p::quarter]);
    dizi::assign_field(b->gnrs, std::move(gnrs_value));
    dizi::assign_field(b->diagtext, a[p::diagtext]);
    dizi::assign_field(b->rlv_relevant, std::move(rlv_value));
    bill_store_is_skt(self, skt != 0);
    dizi::assign_field(b->appointment_date, a[p::appointment_date]);
    for (int i = 0; i < bill_number_count; ++i) {
        if (!numbers[i]) {
            store_packed_raw(self, bill_numbers[i], number_defaults[i]);
        } else if (!store_packed(self, bill_numbers[i], numbers[i].get())) {
            return false;
        }
    }
    return true;
}

bool init_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[std::size(init_params)];
    if (!init_sig.bind(args, nargs, kwnames, a)) return false;
    for (std::size_t i = 0; i < std::size(a); ++i) {
        if (a[i] == nullptr) a[i] = bill_init_defaults[i];
    }
    return init_bound(self, a);
}

// Ignores its arguments; only __init__ reads them.
PyObject* bill_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The allocation is zeroed: _skt false, every other byte of the record 0.
    store_packed_raw(self, bill_numbers[n_go_position], number_defaults[n_go_position]);
    // Object fields start as None, so a bill made by __new__ alone, as in unpickling, can be read.
    // `_skt` is skipped because it is a flag and not a pointer.
    for (const dizi::Field* f : object_fields) {
        if (f->holds_object()) f->object(self) = Py_NewRef(Py_None);
    }
    return self;
}

// tp_init gets a tuple and a dict; with_vector_args presents them in array form so that both ways
// of construction share init_vector.
int bill_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool ok = dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) {
        return init_vector(self, a, n, kw);
    });
    return ok ? 0 : -1;
}

// Bill(...) on the exact type, the reader's path: no argument tuple or dict.
PyObject* bill_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // bill_new ignores its arguments, so null is enough. If init_vector fails, the Ref releases
    // the half-built object.
    Ref self = Ref::steal(bill_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || !init_vector(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return self.release();
}

}  // namespace

PyObject* bill_init_defaults[dizi::model::bill_param::count];

PyObject* new_bill(PyObject* const* params) noexcept {
    return construct_bound<&BillType, bill_new, init_bound>(params);
}

namespace {

// diagtext is left out here and in bill_clear: a str refers to no other objects and cannot be part
// of a cycle. A new field that can hold containers must be added to both functions.
int bill_traverse(PyObject* self, visitproc visit, void* arg) {
    Bill* b = as_bill(self);
    Py_VISIT(b->icds);
    Py_VISIT(b->patient);
    Py_VISIT(b->quarter);
    Py_VISIT(b->gnrs);
    Py_VISIT(b->rlv_relevant);
    Py_VISIT(b->appointment_date);
    return 0;
}

// Breaks cycles while the object may still be reachable, so the fields can be null afterwards;
// that is why bill_asdict reads them through or_none.
int bill_clear(PyObject* self) {
    Bill* b = as_bill(self);
    Py_CLEAR(b->icds);
    Py_CLEAR(b->patient);
    Py_CLEAR(b->quarter);
    Py_CLEAR(b->gnrs);
    Py_CLEAR(b->rlv_relevant);
    Py_CLEAR(b->appointment_date);
    return 0;
}

void bill_dealloc(PyObject* self) {
    // Untracked first, so that a collection set off by the releases below does not visit a
    // half-cleared object. The trashcan macros then keep long chains of nested objects from
    // exhausting the C stack.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, bill_dealloc)
    bill_clear(self);
    // bill_clear does not touch this field, so it is released here.
    Py_CLEAR(as_bill(self)->diagtext);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// A property value for asdict: directly for a plain Bill, through the
// attribute for a subclass that may override it.
Ref read_property(PyObject* self, PyObject* name, PyObject* (*direct)(PyObject*, void*), const void* closure) {
    // The exact type cannot have an override, so the getter is called without an attribute lookup;
    // its result is a new reference in both branches.
    if (Py_IS_TYPE(self, &BillType)) return Ref::steal(direct(self, const_cast<void*>(closure)));
    return Ref::steal(PyObject_GetAttr(self, name));
}

PyMethodDef bill_methods[] = {
    method_def("__getstate__", bill_getstate),
    method_def("__setstate__", bill_setstate),
    method_def("is_tsvg_with_special_codes", bill_is_tsvg_with_special_codes),
    method_def("asdict", bill_asdict),
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter, such as is_tsvg, are read-only from Python. is_skt goes through its
// own getter and setter, while "_skt" exposes the stored flag itself.
PyGetSetDef bill_getset[] = {
    packed_getset(bill_numbers[n_payer]),
    packed_getset(bill_numbers[n_cost_object]),
    packed_getset(bill_numbers[n_transfer_doctor]),
    packed_getset(bill_numbers[n_transfer_location]),
    packed_getset(bill_numbers[n_tsvg_code]),
    packed_getset(bill_numbers[n_go_position]),
    packed_getset(bill_numbers[n_dmp_marking]),
    packed_getset(bill_numbers[n_adt_code]),
    packed_getset(bill_numbers[n_subtype]),
    packed_getset(bill_numbers[n_co_contractor]),
    {"is_tsvg", bill_get_is_tsvg, nullptr, nullptr, nullptr},
    {"is_hzv", bill_get_is_hzv, nullptr, nullptr, nullptr},
    {"is_hzv_pseudo_gnr", bill_get_is_hzv_pseudo_gnr, nullptr, nullptr, nullptr},
    {"has_asv", bill_get_has_asv, nullptr, nullptr, nullptr},
    {"is_skt", bill_get_is_skt, bill_set_is_skt, nullptr, nullptr},
    dizi::getset(icds_field),
    dizi::getset(patient_field),
    dizi::getset(quarter_field),
    dizi::getset(gnrs_field),
    dizi::getset(diagtext_field),
    dizi::getset(rlv_relevant_field),
    dizi::getset(skt_field),
    dizi::getset(appointment_date_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The widths add up to 4 * 4 + 1 + 2 + 1 + 1 + 2 + 1 = 24 bytes; the byte of cached answers makes
// it 25. subtype is the only signed entry, which its default of -1 needs. The position in this
// table is also the index used by the n_ constants, number_defaults and number_keys.
const PackedField bill_numbers[bill_number_count] = {
    {"payer", Width::U32, data_at + bill_layout::payer},
    {"cost_object", Width::U32, data_at + bill_layout::cost_object},
    {"transfer_doctor", Width::U32, data_at + bill_layout::transfer_doctor},
    {"transfer_location", Width::U32, data_at + bill_layout::transfer_location},
    {"tsvg_code", Width::U8, data_at + bill_layout::tsvg_code},
    {"go_position", Width::U16, data_at + bill_layout::go_position},
    {"dmp_marking", Width::U8, data_at + bill_layout::dmp_marking},
    {"adt_code", Width::U8, data_at + bill_layout::adt_code},
    {"subtype", Width::S16, data_at + bill_layout::subtype},
    {"co_contractor", Width::U8, data_at + bill_layout::co_contractor},
};

PyObject* bill_getstate(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("__getstate__", nargs, kwnames)) return nullptr;
    Ref values[k_struct_bytes + 1];
    for (std::size_t i = 0; i < object_field_count; ++i) {
        values[i] = Ref::steal(dizi::read_field(self, *object_fields[i]));
        if (!values[i]) return nullptr;
    }
    // The flag byte travels too, so cached answers survive a round trip.
    values[k_struct_bytes] = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(as_bill(self)->data), bill_layout::size));
    if (!values[k_struct_bytes]) return nullptr;
    PyObject* v[std::size(values)];
    for (std::size_t i = 0; i < std::size(values); ++i) v[i] = values[i].get();
    return new_dict(keys, v, std::size(v));
}

// Reads the dict that bill_getstate writes, with the object fields first and the packed record
// last. A missing key or an unsuitable value stops it at that point, with the fields before it
// already replaced.
PyObject* bill_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* state;
    if (!dizi::bind_one_argument("__setstate__", "state", args, nargs, kwnames, state)) return nullptr;
    // Each value is stored before the next key is read.
    for (std::size_t i = 0; i < object_field_count; ++i) {
        Ref value = state_item(state, keys[i]);
        if (!value || !dizi::store_field(self, *object_fields[i], value.get())) return nullptr;
    }
    Ref data = state_item(state, keys[k_struct_bytes]);
    // The record is restored as one block, so the stored bytes must match the current size; any
    // other length is reported with this message.
    if (!data || !restore_struct_bytes(as_bill(self)->data, bill_layout::size, data.get(),
                                       "Size mismatch in unpickling Bill struct")) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* bill_asdict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("asdict", nargs, kwnames)) return nullptr;
    // Properties first: reading is_skt may run the host's membership test.
    Ref is_skt = read_property(self, keys[k_is_skt], bill_get_is_skt, nullptr);
    if (!is_skt) return nullptr;
    Ref numbers[bill_number_count];
    for (int i = 0; i < bill_number_count; ++i) {
        numbers[i] = read_property(self, number_keys[i], packed_getter, &bill_numbers[i]);
        if (!numbers[i]) return nullptr;
    }
    Bill* b = as_bill(self);
    // One entry per object field (is_skt in place of _skt), then the numbers.
    PyObject* k[object_field_count + bill_number_count];
    PyObject* v[std::size(k)];
    std::size_t n = 0;
    auto put = [&](PyObject* key, PyObject* value) {
        k[n] = key;
        v[n++] = value;
    };
    put(keys[k_icds], or_none(b->icds));
    put(keys[k_patient], or_none(b->patient));
    put(keys[k_quarter], or_none(b->quarter));
    put(keys[k_gnrs], or_none(b->gnrs));
    put(keys[k_diagtext], or_none(b->diagtext));
    put(keys[k_rlv_relevant], or_none(b->rlv_relevant));
    put(keys[k_is_skt], is_skt.get());
    put(keys[k_appointment_date], or_none(b->appointment_date));
    for (int i = 0; i < bill_number_count; ++i) put(number_keys[i], numbers[i].get());
    return new_dict(k, v, n);
}

// tp_vectorcall serves calls of Bill itself; it is not inherited, so a subclass is built through
// tp_new and tp_init. ready_bill_type has to run before the type is used.
PyTypeObject BillType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "dizivovududo.formats.Bill",
    .tp_basicsize = sizeof(Bill),
    .tp_dealloc = bill_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = bill_traverse,
    .tp_clear = bill_clear,
    .tp_methods = bill_methods,
    .tp_getset = bill_getset,
    .tp_init = bill_init,
    .tp_new = bill_new,
    .tp_free = PyObject_GC_Del,
    .tp_vectorcall = bill_vectorcall,
};

namespace {

// Made once per process and kept, like the interned names.
bool fill_init_defaults() {
    namespace p = dizi::model::bill_param;
    if (bill_init_defaults[0] != nullptr) return true;
    Ref made[p::count];
    for (Ref& d : made) d = dizi::none();
    made[p::diagtext] = Ref::borrow(model_names.empty_str);
    made[p::skt] = dizi::boolean(false);
    for (int i = 0; i < bill_number_count; ++i) {
        made[first_number_param + i] = Ref::steal(PyLong_FromLongLong(number_defaults[i]));
        if (!made[first_number_param + i]) return false;
    }
    for (std::size_t i = 0; i < p::count; ++i) bill_init_defaults[i] = made[i].release();
    return true;
}

}  // namespace

bool ready_bill_type() {
    if (!fill_init_defaults()) return false;
    for (int i = 0; i < bill_number_count; ++i) {
        if (number_keys[i] == nullptr && (number_keys[i] = PyUnicode_InternFromString(bill_numbers[i].name)) == nullptr) {
            return false;
        }
    }
    return dizi::intern_once(keys, key_texts, key_count) && PyType_Ready(&BillType) == 0;
}

// Bill.__slots__: the object fields in declared order, for introspection only.
Ref bill_slots() {
    Ref slots = Ref::steal(PyTuple_New(object_field_count));
    if (!slots) return Ref();
    for (std::size_t i = 0; i < object_field_count; ++i) {
        // The first eight keys match object_fields in order, which is what makes keys[i] the right
        // name. The tuple takes over a reference, hence the new one. ready_bill_type must have
        // filled `keys` before this runs.
        PyTuple_SET_ITEM(slots.get(), static_cast<Py_ssize_t>(i), Py_NewRef(keys[i]));
    }
    return slots;
}

}  // namespace formats
