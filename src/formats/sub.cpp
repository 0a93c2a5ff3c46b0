// Sub: one fee-schedule entry of a service day. Its four numbers live in a
// 16-byte little-endian record inside the object, which is also its pickled
// "struct_bytes".
#include "model_types.hpp"
#include "module_support.hpp"
#include "semantics.hpp"

namespace formats {

namespace {

// The offsets count from the start of the object, not of the record, because load_packed and
// store_packed are given self.
const PackedField doctor_field{"doctor", Width::U32, offsetof(Sub, data) + sub_layout::doctor};
const PackedField location_field{"location", Width::U32, offsetof(Sub, data) + sub_layout::location};
const PackedField multiplicator_field{"multiplicator", Width::U32, offsetof(Sub, data) + sub_layout::multiplicator};
const PackedField asv_field{"asv", Width::U32, offsetof(Sub, data) + sub_layout::asv};

const dizi::Field nr_field{"nr", dizi::Kind::Str, offsetof(Sub, nr)};
const dizi::Field time_field{"time", dizi::Kind::Object, offsetof(Sub, time)};
const dizi::Field op_date_field{"OP_date", dizi::Kind::Object, offsetof(Sub, OP_date)};
const dizi::Field optional_texts_field{"optional_texts", dizi::Kind::Dict, offsetof(Sub, optional_texts)};

// The order must match dizi::model::sub_param, whose constants index the bound array. The
// assertion below compares only the count, so swapping two names here would still compile and mix
// up their values.
const char* const init_params[] = {"nr", "doctor", "location", "multiplicator", "time", "asv", "OP_date",
                                   "optional_texts"};
// The first six parameters are required; OP_date and optional_texts may be left out.
const dizi::Signature init_sig("__init__", init_params, 6);
static_assert(std::size(init_params) == dizi::model::sub_param::count);

// Keys of asdict(); the saved state uses a subset plus "struct_bytes".
enum Key { k_nr, k_doctor, k_location, k_multiplicator, k_time, k_asv, k_op_date, k_optional_texts, k_struct_bytes };
// Must stay in the order of Key, which indexes the interned keys. struct_bytes stands last so that
// sub_asdict can use the first eight entries as its keys and leave it out.
const char* const key_texts[] = {"nr",  "doctor",  "location",       "multiplicator", "time",
                                 "asv", "OP_date", "optional_texts", "struct_bytes"};
// Filled by ready_sub_type, before any Sub can be pickled or turned into a dict.
PyObject* keys[std::size(key_texts)];

// A number as the attribute reads it: directly for a plain Sub, through the
// attribute for a subclass that may override it.
Ref read_number(PyObject* self, const PackedField& f, Key key) {
    if (Py_IS_TYPE(self, &SubType)) return Ref::steal(PyLong_FromLongLong(load_packed(self, f)));
    return Ref::steal(PyObject_GetAttr(self, keys[key]));
}

// Looks OptionalTexts up by name at each call. The type is readied before make_optional_texts
// runs, so the class could not be fetched at that point.
Ref new_optional_texts() {
    Ref cls = dizi::lookup_global(model_globals, model_names.optional_texts);
    if (!cls) return Ref();
    return call_optional_texts(cls.get());
}

// The body of __init__ after binding; a failure leaves the fields assigned
// before it.
bool init_bound(PyObject* self, PyObject* const* a) {
    namespace p = dizi::model::sub_param;
    // Numbers are coerced before nr is tested, so their errors come first.
    Ref doctor = dizi::coerce_int_param(a[p::doctor], "doctor");
    // All four numbers are coerced into locals before any field is touched, so a bad number or a
    // bad nr leaves an already initialised Sub as it was.
    if (!doctor) return false;
    Ref location = dizi::coerce_int_param(a[p::location], "location");
    if (!location) return false;
    Ref multiplicator = dizi::coerce_int_param(a[p::multiplicator], "multiplicator");
    if (!multiplicator) return false;
    Ref asv = dizi::coerce_int_param(a[p::asv], "asv");
    if (!asv) return false;
    if (!dizi::check_exact_arg(a[p::nr], &PyUnicode_Type, "nr", false)) return false;

    Sub* s = as_sub(self);
    dizi::assign_field(s->nr, a[p::nr]);
    // From here on a failure leaves a partly updated object: if location cannot be stored, nr and
    // doctor already have their new values, while multiplicator, time and asv keep the old ones.
    if (!store_packed(self, doctor_field, doctor.get()) || !store_packed(self, location_field, location.get()) ||
        !store_packed(self, multiplicator_field, multiplicator.get())) {
        return false;
    }
    dizi::assign_field(s->time, a[p::time]);
    if (!store_packed(self, asv_field, asv.get())) return false;
    dizi::assign_field(s->OP_date, a[p::OP_date]);

    // The test is for truth, not for None, so an empty dict counts as not given and is replaced by
    // a new OptionalTexts. An error raised by the truth test itself is passed on.
    int given = PyObject_IsTrue(a[p::optional_texts]);
    if (given < 0) return false;
    // Each entry gets its own dictionary unless the caller hands one over.
    Ref value = given ? Ref::borrow(a[p::optional_texts]) : new_optional_texts();
    if (!value) return false;
    return dizi::store_field(self, optional_texts_field, value.get());
}

// Shared by sub_init and sub_vectorcall, so both ways of constructing bind and check alike. The
// two optional parameters become None when omitted, which init_bound stores for OP_date and treats
// as not given for optional_texts.
bool init_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[dizi::model::sub_param::count];
    if (!init_sig.bind(args, nargs, kwnames, a)) return false;
    a[dizi::model::sub_param::OP_date] = or_none(a[dizi::model::sub_param::OP_date]);
    a[dizi::model::sub_param::optional_texts] = or_none(a[dizi::model::sub_param::optional_texts]);
    return init_bound(self, a);
}

// Ignores the arguments; binding them is left to __init__. The object fields start as None and the
// allocator clears the record, so an object made by __new__ alone, as in unpickling before
// __setstate__, can already be read and freed.
PyObject* sub_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Sub* s = as_sub(self);
    s->nr = Py_NewRef(Py_None);
    s->time = Py_NewRef(Py_None);
    s->OP_date = Py_NewRef(Py_None);
    s->optional_texts = Py_NewRef(Py_None);
    return self;
}

// Serves subclasses and explicit __init__ calls, which arrive with a tuple and dict; they are
// handed on as a vector to the same code that sub_vectorcall uses.
int sub_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool ok = dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) {
        return init_vector(self, a, n, kw);
    });
    return ok ? 0 : -1;
}

// Sub(...) on the exact type: no argument tuple or dict is built.
PyObject* sub_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Goes straight to sub_new and init_vector without passing through tp_init. If binding or a
    // check fails, the Ref releases the half-built object.
    Ref self = Ref::steal(sub_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || !init_vector(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return self.release();
}

}  // namespace

// For callers that already hold the parameters as an array in sub_param order: no names are bound,
// but init_bound applies the same coercions and checks as a call from Python.
PyObject* new_sub(PyObject* const* params) noexcept {
    return construct_bound<&SubType, sub_new, init_bound>(params);
}

namespace {

// nr is not visited because a str refers to no other objects and cannot be part of a cycle. A new
// field that can hold arbitrary objects must be added both here and in sub_clear.
int sub_traverse(PyObject* self, visitproc visit, void* arg) {
    Sub* s = as_sub(self);
    Py_VISIT(s->time);
    Py_VISIT(s->OP_date);
    Py_VISIT(s->optional_texts);
    return 0;
}

// Py_CLEAR nulls each field before dropping its reference, so code run by that drop does not see a
// dying object. The fields can be null afterwards, which is why readers go through or_none.
int sub_clear(PyObject* self) {
    Sub* s = as_sub(self);
    Py_CLEAR(s->time);
    Py_CLEAR(s->OP_date);
    Py_CLEAR(s->optional_texts);
    return 0;
}

// Untracking comes first so that the collector cannot visit an object being torn down. The
// trashcan limits recursion when long chains of containers are freed. nr is released here because
// sub_clear leaves it alone.
void sub_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, sub_dealloc)
    sub_clear(self);
    Py_CLEAR(as_sub(self)->nr);
    // Freed through the actual type, which may be a subclass with its own tp_free.
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// Gives every entry as text: "time" reads the time field, any other key reads optional_texts. A
// datetime.time of 8:30 comes back as "08:30:00".
PyObject* sub_subscript(PyObject* self, PyObject* item) {
    if (!dizi::check_exact_arg(item, &PyUnicode_Type, "item", false)) return nullptr;
    Sub* s = as_sub(self);
    Ref result;
    if (PyUnicode_EqualToUTF8(item, "time")) {
        Ref time = Ref::borrow(or_none(s->time));
        int set = PyObject_IsTrue(time.get());
        if (set < 0) return nullptr;
        // A time that is None or otherwise false gives empty_str, since None has no isoformat to
        // call.
        if (!set) return Py_NewRef(model_names.empty_str);
        result = Ref::steal(PyObject_CallMethodNoArgs(time.get(), model_names.isoformat));
    } else {
        // With assertions on, a key must be among the annotations of OptionalTexts, even if the
        // dictionary happens to hold it. With them off, an undeclared key is simply looked up and,
        // when absent, gives empty_str.
        if (assertions_enabled) {
            Ref cls = dizi::lookup_global(model_globals, model_names.optional_texts);
            if (!cls) return nullptr;
            Ref declared = Ref::steal(PyObject_GetAttr(cls.get(), model_names.dunder_annotations));
            if (!declared) return nullptr;
            int known = PySequence_Contains(declared.get(), item);
            if (known < 0) return nullptr;
            if (!known) {
                PyErr_Format(PyExc_AssertionError, "'%U' is not a valid optional text key", item);
                return nullptr;
            }
        }
        // Held while the lookup runs: a key's __eq__ may replace the field.
        Ref texts = Ref::borrow(or_none(s->optional_texts));
        // None here is an error, not an empty dictionary. It occurs when a Sub was made by __new__
        // and never initialised.
        if (texts.get() == Py_None) {
            dizi::raise_none_attribute("get");
            return nullptr;
        }
        PyObject* found = nullptr;
        // Returns 1 when found, 0 when absent and -1 on error. The found value is a new reference,
        // so it is stolen, while the shared empty_str is borrowed.
        int present = PyDict_GetItemRef(texts.get(), item, &found);
        if (present < 0) return nullptr;
        result = present ? Ref::steal(found) : Ref::borrow(model_names.empty_str);
    }
    if (!result || !dizi::check_attribute(result.get(), &PyUnicode_Type)) return nullptr;
    return result.release();
}

// Item access by position goes through the subscript, so an index is refused
// with the argument-type error for `item` (and iteration stops at once).
PyObject* sub_item(PyObject* self, Py_ssize_t index) {
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return sub_subscript(self, key.get());
}

PySequenceMethods sub_as_sequence = {
    .sq_item = sub_item,
};

PyMappingMethods sub_as_mapping = {
    .mp_subscript = sub_subscript,
};

PyMethodDef sub_methods[] = {
    method_def("__getstate__", sub_getstate),
    method_def("__setstate__", sub_setstate),
    method_def("asdict", sub_asdict),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sub_getset[] = {
    packed_getset(doctor_field),
    packed_getset(location_field),
    packed_getset(multiplicator_field),
    packed_getset(asv_field),
    dizi::getset(nr_field),
    dizi::getset(time_field),
    dizi::getset(op_date_field),
    dizi::getset(optional_texts_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Saves the four numbers as one raw copy of the record and the object fields under their own keys.
// The layout is therefore part of the pickle format: reordering fields in sub_layout would make
// existing pickles load with their numbers exchanged.
PyObject* sub_getstate(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("__getstate__", nargs, kwnames)) return nullptr;
    Sub* s = as_sub(self);
    Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->data), sub_layout::size));
    if (!data) return nullptr;
    PyObject* const k[] = {keys[k_nr], keys[k_time], keys[k_op_date], keys[k_optional_texts], keys[k_struct_bytes]};
    PyObject* const v[] = {or_none(s->nr), or_none(s->time), or_none(s->OP_date), or_none(s->optional_texts),
                           data.get()};
    return new_dict(k, v, std::size(k));
}

// Reverses sub_getstate on an object that __new__ has made. A failure midway is not rolled back:
// if OP_date cannot be stored, nr and time are already replaced and the numbers are still the old
// ones.
PyObject* sub_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* state;
    if (!dizi::bind_one_argument("__setstate__", "state", args, nargs, kwnames, state)) return nullptr;
    // Each value is stored before the next key is read.
    const std::pair<Key, const dizi::Field*> steps[] = {
        {k_nr, &nr_field}, {k_time, &time_field}, {k_op_date, &op_date_field}, {k_optional_texts, &optional_texts_field}};
    for (const auto& [key, field] : steps) {
        Ref value = state_item(state, keys[key]);
        if (!value || !dizi::store_field(self, *field, value.get())) return nullptr;
    }
    Ref data = state_item(state, keys[k_struct_bytes]);
    // The numbers are restored last and as a block; bytes of any length other than
    // sub_layout::size are refused.
    if (!data || !restore_struct_bytes(as_sub(self)->data, sub_layout::size, data.get(),
                                       "Size mismatch in unpickling Sub struct")) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* sub_asdict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!dizi::bind_no_arguments("asdict", nargs, kwnames)) return nullptr;
    // This order sets the indexes into values. asv is the fourth number but follows time among the
    // keys, so values[3] stands after the time field in v below.
    const std::pair<const PackedField*, Key> numbers[] = {
        {&doctor_field, k_doctor}, {&location_field, k_location}, {&multiplicator_field, k_multiplicator},
        {&asv_field, k_asv}};
    Ref values[std::size(numbers)];
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        values[i] = read_number(self, *numbers[i].first, numbers[i].second);
        if (!values[i]) return nullptr;
    }
    // The object fields are taken last: a subclass's number attribute may change them.
    Sub* s = as_sub(self);
    // Positions must match key_texts, since keys and values are paired by index.
    PyObject* const v[] = {or_none(s->nr),   values[0].get(),     values[1].get(),
                           values[2].get(),  or_none(s->time),    values[3].get(),
                           or_none(s->OP_date), or_none(s->optional_texts)};
    return new_dict(keys, v, std::size(v));
}

// The type can be subclassed, which is why read_number tests for the exact type. tp_vectorcall is
// not inherited, so calling a subclass goes through tp_new and tp_init instead. The garbage
// collection flag requires traverse, clear and PyObject_GC_Del to stay together.
PyTypeObject SubType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "dizivovududo.formats.Sub",
    .tp_basicsize = sizeof(Sub),
    .tp_dealloc = sub_dealloc,
    .tp_as_sequence = &sub_as_sequence,
    .tp_as_mapping = &sub_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = sub_traverse,
    .tp_clear = sub_clear,
    .tp_methods = sub_methods,
    .tp_getset = sub_getset,
    .tp_init = sub_init,
    .tp_new = sub_new,
    .tp_free = PyObject_GC_Del,
    .tp_vectorcall = sub_vectorcall,
};

// The keys are interned before the type is readied, because the pickling methods and asdict use
// them without testing for null.
bool ready_sub_type() {
    return dizi::intern_once(keys, key_texts, std::size(key_texts)) && PyType_Ready(&SubType) == 0;
}

}  // namespace formats
