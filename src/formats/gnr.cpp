// GNR: one service day of a bill, its date and the list of its fee entries.
#include "model_types.hpp"

namespace formats {

namespace {

const dizi::Field date_field{"date", dizi::Kind::Object, offsetof(GNR, date)};
const dizi::Field subs_field{"subs", dizi::Kind::List, offsetof(GNR, subs)};
// The pickled state lists the fields by name.
const dizi::Field* const state_fields[] = {&date_field, &subs_field};

const char* const init_params[] = {"date", "subs"};
// Only `date` is required; a call without `subs` leaves its slot null for init_vector to fill.
const dizi::Signature init_sig("__init__", init_params, 1);
static_assert(std::size(init_params) == dizi::model::gnr_param::count);

const char* const key_texts[] = {"date", "subs"};
// Null until ready_gnr_type interns them; gnr_asdict pairs them with its values by index, so both
// orders must agree.
PyObject* keys[std::size(key_texts)];

// Checks before it stores, so a rejected `subs` leaves an object that is initialised a second time
// with its old fields.
bool init_bound(PyObject* self, PyObject* const* a) {
    namespace p = dizi::model::gnr_param;
    if (!dizi::check_exact_arg(a[p::subs], &PyList_Type, "subs", true)) return false;
    GNR* g = as_gnr(self);
    dizi::assign_field(g->date, a[p::date]);
    dizi::assign_field(g->subs, a[p::subs]);
    return true;
}

bool init_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[dizi::model::gnr_param::count];
    if (!init_sig.bind(args, nargs, kwnames, a)) return false;
    // GNR(d) binds {d, null} and becomes {d, None} here, since init_bound stores what it is given.
    a[dizi::model::gnr_param::subs] = or_none(a[dizi::model::gnr_param::subs]);
    return init_bound(self, a);
}

// Ignores the constructor arguments, which only the init step reads. Both fields start as None, so
// an object made by __new__ alone is already readable.
PyObject* gnr_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_gnr(self)->date = Py_NewRef(Py_None);
    as_gnr(self)->subs = Py_NewRef(Py_None);
    return self;
}

int gnr_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool ok = dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) {
        return init_vector(self, a, n, kw);
    });
    return ok ? 0 : -1;
}

// Serves direct calls of GNR itself. Python subclasses do not inherit this slot and go through
// gnr_new and gnr_init, so both routes must share init_vector. If binding fails, the Ref frees the
// new object.
PyObject* gnr_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Ref self = Ref::steal(gnr_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || !init_vector(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return self.release();
}

}  // namespace

// Skips init_vector, so an omitted `subs` is not turned into None here; the caller passes both
// parameters in signature order.
PyObject* new_gnr(PyObject* const* params) noexcept {
    return construct_bound<&GNRType, gnr_new, init_bound>(params);
}

namespace {

int gnr_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_gnr(self)->date);
    Py_VISIT(as_gnr(self)->subs);
    return 0;
}

int gnr_clear(PyObject* self) {
    Py_CLEAR(as_gnr(self)->date);
    Py_CLEAR(as_gnr(self)->subs);
    return 0;
}

// Untracking comes first, so that a collection started while the fields are released cannot
// traverse a half-cleared object.
void gnr_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // `date` takes any object, so chains of days can nest deeply.
    Py_TRASHCAN_BEGIN(self, gnr_dealloc)
    gnr_clear(self);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

PyMethodDef gnr_methods[] = {
    method_def("asdict", gnr_asdict),
    dizi::reduce_def<gnr_pickle>(),
    dizi::setstate_def<gnr_pickle>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gnr_getset[] = {
    dizi::getset(date_field),
    dizi::getset(subs_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The address of model_globals is stored because the pointer itself is still null until
// ready_extension_types sets it. `fields`, `count` and `field_list` describe the same two fields
// in the same order and must change together.
const dizi::PickleForm gnr_pickle = {
    .type = &GNRType,
    .fields = state_fields,
    .count = 2,
    .written = 0xc8120ca,
    .accepted = {0xc8120ca, 0x5fcd8e5, 0x1e9b564},
    .field_list = "date, subs",
    .unpickle_name = "__pyx_unpickle_GNR",
    .module_dict = &model_globals,
};

// The dict is shallow: it holds the same `subs` list as the object, with its entries unconverted.
// or_none covers fields that gnr_clear has set to null.
PyObject* gnr_asdict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("asdict", nargs, kwnames)) return nullptr;
    PyObject* const v[] = {or_none(as_gnr(self)->date), or_none(as_gnr(self)->subs)};
    return new_dict(keys, v, std::size(v));
}

// The GC flag, tp_traverse, tp_clear and PyObject_GC_Del belong together: the flag puts a
// collector header before the object, which a plain free would not account for.
PyTypeObject GNRType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "dizivovududo.formats.GNR",
    .tp_basicsize = sizeof(GNR),
    .tp_dealloc = gnr_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = gnr_traverse,
    .tp_clear = gnr_clear,
    .tp_methods = gnr_methods,
    .tp_getset = gnr_getset,
    .tp_init = gnr_init,
    .tp_new = gnr_new,
    .tp_free = PyObject_GC_Del,
    .tp_vectorcall = gnr_vectorcall,
};

bool ready_gnr_type() {
    return dizi::intern_once(keys, key_texts, std::size(key_texts)) && PyType_Ready(&GNRType) == 0;
}

}  // namespace formats
