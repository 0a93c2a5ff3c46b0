// Direct construction of the model's named tuples, the watchers that tell
// when it no longer gives what calling the class gives, and the lookups kept
// until a watched dict changes.
#include "model_classes.hpp"

#include <initializer_list>

#include "module_support.hpp"

namespace kvdt {

namespace {

// A class made by typing.NamedTuple: its generated __new__ is
// `_tuple_new(_cls, (field, ...))` with `_tuple_new` being tuple.__new__,
// which allocates a tuple of the class and copies the items in.
// Owned references, kept for the life of the process (plain pointers: a
// static destructor would run after the interpreter is gone).
struct TupleClass {
    const char* name;
    Py_ssize_t fields;
    PyObject* cls = nullptr;
    PyObject* new_function = nullptr;  // __new__ as found in the class
    PyObject* new_code = nullptr;
    PyObject* replace_function = nullptr;  // _replace, and the function of the _make it calls
    PyObject* replace_code = nullptr;
    PyObject* make_function = nullptr;
    PyObject* make_code = nullptr;
    // Cleared for good when the class or __new__'s namespace is changed.
    bool intact = false;
    bool replace_intact = false;
};

TupleClass address_class{"Address", 5};
TupleClass patient_class{"Patient", 7};
constexpr Py_ssize_t carddate_index = 4;

int type_watcher = -1;
int dict_watcher = -1;
std::int64_t watchers_interpreter = -1;
std::uint64_t version = 1;

int on_type_modified(PyTypeObject* type) {
    for (TupleClass* c : {&address_class, &patient_class}) {
        if (c->cls == reinterpret_cast<PyObject*>(type)) c->intact = c->replace_intact = false;
    }
    return 0;
}

int on_dict_changed(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    // Every watched dict that is not a namespace of __new__ is one whose
    // values are kept while it is unchanged.
    ++version;
    for (TupleClass* c : {&address_class, &patient_class}) {
        if (c->new_function && dict == PyFunction_GetGlobals(c->new_function)) {
            c->intact = c->replace_intact = false;
        }
    }
    return 0;
}

// Whether the watchers run for the namespace and the classes. Without them
// (the runtime's few watcher slots taken by others) nothing is built
// directly and every global is looked up at each use.
bool watching = false;

// Watcher ids belong to an interpreter; a start-up that ran in another one
// before (and failed) left its ids there.
bool add_watchers() {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return false;
    if (watchers_interpreter == current) return true;
    watching = false;
    type_watcher = PyType_AddWatcher(on_type_modified);
    dict_watcher = type_watcher < 0 ? -1 : PyDict_AddWatcher(on_dict_changed);
    if (dict_watcher < 0) {
        if (type_watcher >= 0) PyType_ClearWatcher(type_watcher);
        PyErr_Clear();
        return true;
    }
    watchers_interpreter = current;
    watching = true;
    return true;
}

Ref class_entry(PyObject* cls, const char* name) {
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!dict) return Ref();
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), name, &value) < 0) return Ref();
    return Ref::steal(value);
}

Ref attribute(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

// True when `cls` has the shape of a class made by typing.NamedTuple with
// `fields` fields whose __new__ is the generated one; false (no error) for
// anything else, which is then always called.
bool learn_tuple_class(TupleClass& c, PyObject* cls) {
    dizi::assign_field(c.cls, cls);
    c.intact = c.replace_intact = false;
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return true;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_base != &PyTuple_Type || type->tp_basicsize != PyTuple_Type.tp_basicsize ||
        type->tp_alloc != PyType_GenericAlloc || type->tp_init != PyBaseObject_Type.tp_init) {
        return true;
    }
    Ref fields = attribute(cls, "_fields");
    if (!fields) return false;
    if (!PyTuple_CheckExact(fields.get()) || PyTuple_GET_SIZE(fields.get()) != c.fields) return true;

    // The class keeps __new__ wrapped in a staticmethod, whose function
    // cannot be swapped.
    Ref new_method = class_entry(cls, "__new__");
    if (!new_method) return !PyErr_Occurred();
    if (!Py_IS_TYPE(new_method.get(), &PyStaticMethod_Type)) return true;
    Ref new_function = attribute(new_method.get(), "__func__");
    if (!new_function) return false;
    if (!PyFunction_Check(new_function.get())) return true;
    PyObject* globals = PyFunction_GetGlobals(new_function.get());  // borrowed
    Ref tuple_new = attribute(reinterpret_cast<PyObject*>(&PyTuple_Type), "__new__");
    if (!tuple_new) return false;
    PyObject* found = nullptr;
    if (!PyDict_Check(globals) || PyDict_GetItemStringRef(globals, "_tuple_new", &found) < 0) return false;
    Ref bound_new = Ref::steal(found);
    if (bound_new.get() != tuple_new.get()) return true;

    // A version tag makes the next change of the class reach the watcher.
    if (PyType_Watch(type_watcher, cls) < 0 || PyDict_Watch(dict_watcher, globals) < 0) return false;
    if (!PyUnstable_Type_AssignVersionTag(type)) return true;
    dizi::assign_field(c.new_code, PyFunction_GetCode(new_function.get()));
    dizi::assign_field(c.new_function, std::move(new_function));
    c.intact = true;

    // _replace(self, /, **kwds) is self._make(map(kwds.pop, fields, self)).
    Ref replace_function = class_entry(cls, "_replace");
    if (!replace_function) return !PyErr_Occurred();
    Ref make_method = class_entry(cls, "_make");
    if (!make_method) return !PyErr_Occurred();
    if (!PyFunction_Check(replace_function.get()) || !Py_IS_TYPE(make_method.get(), &PyClassMethod_Type)) return true;
    Ref make_function = attribute(make_method.get(), "__func__");
    if (!make_function) return false;
    if (!PyFunction_Check(make_function.get())) return true;
    dizi::assign_field(c.replace_code, PyFunction_GetCode(replace_function.get()));
    dizi::assign_field(c.make_code, PyFunction_GetCode(make_function.get()));
    dizi::assign_field(c.replace_function, std::move(replace_function));
    dizi::assign_field(c.make_function, std::move(make_function));
    c.replace_intact = true;
    return true;
}

bool builds_directly(const TupleClass& c, PyObject* cls) {
    return c.intact && cls == c.cls && PyFunction_GetCode(c.new_function) == c.new_code;
}

// What tuple.__new__(cls, items) makes for a subclass of tuple.
Ref build(PyObject* cls, PyObject* const* items, Py_ssize_t n) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* tuple = type->tp_alloc(type, n);
    if (tuple == nullptr) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    return Ref::steal(tuple);
}

Ref make(const TupleClass& c, PyObject* cls, PyObject* const* items) {
    if (builds_directly(c, cls)) return build(cls, items, c.fields);
    // items[-1] is never read: the offset flag only lets the callee use it.
    PyObject* args[8] = {nullptr};
    for (Py_ssize_t i = 0; i < c.fields; ++i) args[i + 1] = items[i];
    return Ref::steal(PyObject_Vectorcall(cls, args + 1, static_cast<size_t>(c.fields) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}

}  // namespace

bool watch_model_classes(PyObject* m) {
    ++version;
    for (TupleClass* c : {&address_class, &patient_class}) c->intact = c->replace_intact = false;
    if (!add_watchers()) return false;
    if (!watching) return true;
    if (PyDict_Watch(dict_watcher, PyModule_GetDict(m)) < 0) return false;
    for (TupleClass* c : {&address_class, &patient_class}) {
        Ref cls = Ref::steal(PyObject_GetAttrString(m, c->name));
        if (!cls || !learn_tuple_class(*c, cls.get())) return false;
    }
    return true;
}

Ref make_address(PyObject* cls, PyObject* const* items) { return make(address_class, cls, items); }

Ref make_patient(PyObject* cls, PyObject* const* items) { return make(patient_class, cls, items); }

Ref replace_carddate(PyObject* patient, PyObject* carddate) {
    const TupleClass& c = patient_class;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(patient));
    // A tuple of the class made some other way may have any length; only
    // one of all the fields is replaced here.
    if (c.replace_intact && builds_directly(c, cls) && PyTuple_GET_SIZE(patient) == c.fields &&
        PyFunction_GetCode(c.replace_function) == c.replace_code &&
        PyFunction_GetCode(c.make_function) == c.make_code) {
        PyObject* items[7];
        for (Py_ssize_t i = 0; i < c.fields; ++i) items[i] = PyTuple_GET_ITEM(patient, i);
        items[carddate_index] = carddate;
        return build(cls, items, c.fields);
    }
    Ref replace = Ref::steal(PyObject_GetAttr(patient, names.replace));
    if (!replace) return Ref();
    PyObject* args[] = {nullptr, carddate};
    return Ref::steal(
        PyObject_Vectorcall(replace.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.carddate));
}

std::uint64_t watched_version() noexcept { return version; }

Ref DictEntry::get(PyObject* dict, PyObject* key) {
    if (value_ && dict == dict_ && key == key_ && version_ == version) return Ref::borrow(value_);
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(dict, key, &found);
    if (present < 0) return Ref();
    if (!present) {
        PyErr_SetObject(PyExc_KeyError, key);
        return Ref();
    }
    Ref value = Ref::steal(found);
    value_ = nullptr;
    // Watching may fail only for a bad watcher id; the entry is then simply
    // not kept.
    if (watching && PyDict_Watch(dict_watcher, dict) == 0) {
        dict_ = dict;
        key_ = key;
        value_ = value.get();
        version_ = version;
    } else {
        PyErr_Clear();
    }
    return value;
}

Ref CachedGlobal::get(PyObject* globals) {
    if (value_ && globals == globals_ && version_ == version) return Ref::borrow(value_);
    Ref value = dizi::lookup_global(globals, name_);
    if (!value || !watching) return value;
    // Only a name found in the watched namespace itself is kept; one from
    // the built-ins is looked up each time.
    int own = globals == module_dict ? PyDict_Contains(globals, name_) : 0;
    if (own < 0) return Ref();
    dizi::assign_field(value_, own ? value.get() : nullptr);
    globals_ = globals;
    version_ = version;
    return value;
}

}  // namespace kvdt
