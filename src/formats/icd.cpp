// ICD: one diagnosis of a bill. It holds only texts and a truth value, so it
// stays out of cycle collection.
#include "model_types.hpp"

namespace formats {

namespace {

const dizi::Field code_field{"code", dizi::Kind::Str, offsetof(ICD, code)};
const dizi::Field confidence_field{"confidence", dizi::Kind::Str, offsetof(ICD, confidence)};
const dizi::Field location_field{"location", dizi::Kind::Str, offsetof(ICD, location)};
const dizi::Field acute_field{"acute", dizi::Kind::Bool, offsetof(ICD, acute)};
// This order is part of the pickled form and must match `field_list` in icd_pickle.
const dizi::Field* const state_fields[] = {&acute_field, &code_field, &confidence_field, &location_field};

// The parameter order differs from the field order and from the state order.
const char* const init_params[] = {"code", "acute", "confidence", "location"};
// All four parameters are required, so init_vector has no null slots to fill, unlike its GNR
// counterpart.
const dizi::Signature init_sig("__init__", init_params, 4);
static_assert(std::size(init_params) == dizi::model::icd_param::count);

const char* const key_texts[] = {"code", "acute", "confidence", "location"};
// Filled by ready_icd_type; icd_asdict lists its values in this same order, with `acute` second.
PyObject* keys[std::size(key_texts)];

// Everything that can fail runs before the first store, so an error leaves the old fields intact.
// The truth test comes first: it may run a Python __bool__, and if that raises, its error wins
// over a wrong type in `code`. `acute` takes any object and keeps only its truth: 2 is stored as
// 1, an empty list as 0.
bool init_bound(PyObject* self, PyObject* const* a) {
    namespace p = dizi::model::icd_param;
    int acute = PyObject_IsTrue(a[p::acute]);
    if (acute < 0) return false;
    if (!dizi::check_exact_arg(a[p::code], &PyUnicode_Type, "code", false) ||
        !dizi::check_exact_arg(a[p::confidence], &PyUnicode_Type, "confidence", false) ||
        !dizi::check_exact_arg(a[p::location], &PyUnicode_Type, "location", false)) {
        return false;
    }
    ICD* d = as_icd(self);
    dizi::assign_field(d->code, a[p::code]);
    d->acute = acute;
    dizi::assign_field(d->confidence, a[p::confidence]);
    dizi::assign_field(d->location, a[p::location]);
    return true;
}

bool init_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[dizi::model::icd_param::count];
    return init_sig.bind(args, nargs, kwnames, a) && init_bound(self, a);
}

// tp_alloc zeroes the memory, so `acute` starts out false without being set; the three texts need
// an explicit None.
PyObject* icd_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ICD* d = as_icd(self);
    d->code = Py_NewRef(Py_None);
    d->confidence = Py_NewRef(Py_None);
    d->location = Py_NewRef(Py_None);
    return self;
}

// Also reached when __init__ is called again on an existing object, where init_bound replaces the
// earlier values.
int icd_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool ok = dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) {
        return init_vector(self, a, n, kw);
    });
    return ok ? 0 : -1;
}

// A failed bind or check returns null with the exception set, and the Ref drops the unfinished
// object.
PyObject* icd_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Ref self = Ref::steal(icd_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || !init_vector(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return self.release();
}

}  // namespace

// Expects four bound parameters in __init__ order: code, acute, confidence, location. `acute` may
// still be any object, as init_bound does the truth test.
PyObject* new_icd(PyObject* const* params) noexcept {
    return construct_bound<&ICDType, icd_new, init_bound>(params);
}

namespace {

// There is nothing to untrack, as ICD has no GC flag. A Python subclass may be garbage-collected,
// though, and its memory then needs a different free function, so tp_free is taken from the actual
// type of the object.
void icd_dealloc(PyObject* self) {
    ICD* d = as_icd(self);
    Py_CLEAR(d->code);
    Py_CLEAR(d->confidence);
    Py_CLEAR(d->location);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef icd_methods[] = {
    method_def("asdict", icd_asdict),
    dizi::reduce_def<icd_pickle>(),
    dizi::setstate_def<icd_pickle>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef icd_getset[] = {
    dizi::getset(code_field),
    dizi::getset(confidence_field),
    dizi::getset(location_field),
    dizi::getset(acute_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// `count` must equal the length of state_fields, and `unpickle_name` must be the name that
// bind_unpickle_functions binds in the module, because a pickle finds the function by name.
const dizi::PickleForm icd_pickle = {
    .type = &ICDType,
    .fields = state_fields,
    .count = 4,
    .written = 0x401d7ab,
    .accepted = {0x401d7ab, 0x312017e, 0x46455f6},
    .field_list = "acute, code, confidence, location",
    .unpickle_name = "__pyx_unpickle_ICD",
    .module_dict = &model_globals,
};

// `acute` is a C value in the object, so it is turned back into True or False. The array only
// borrows its references; the dict takes its own as new_dict fills it.
PyObject* icd_asdict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("asdict", nargs, kwnames)) return nullptr;
    ICD* d = as_icd(self);
    PyObject* const v[] = {or_none(d->code), d->acute ? Py_True : Py_False, or_none(d->confidence),
                           or_none(d->location)};
    return new_dict(keys, v, std::size(v));
}

// PyObject_Free fits only while the type has no GC flag. A new field that could hold arbitrary
// objects would allow cycles, and would need the flag, traverse and clear functions and
// PyObject_GC_Del, as in GNRType.
PyTypeObject ICDType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "dizivovududo.formats.ICD",
    .tp_basicsize = sizeof(ICD),
    .tp_dealloc = icd_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = icd_methods,
    .tp_getset = icd_getset,
    .tp_init = icd_init,
    .tp_new = icd_new,
    .tp_free = PyObject_Free,
    .tp_vectorcall = icd_vectorcall,
};

// The names are interned before the type is readied, so a type that is ready never meets null keys
// in icd_asdict.
bool ready_icd_type() {
    return dizi::intern_once(keys, key_texts, std::size(key_texts)) && PyType_Ready(&ICDType) == 0;
}

}  // namespace formats
