// Direct construction of the model's named tuples, the watchers that tell
// when it no longer gives what calling the class gives, and the lookups kept
// until a watched dict changes.
#include "model_classes.hpp"

#include <initializer_list>

#include "module_support.hpp"

namespace kvdt {

namespace {

// A function as it was when the class was learnt: the function itself, its
// code and what its closure cells held then. Owned references, so no
// identity compared here can be that of a freed object reused.
struct LearntFunction {
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* cells = nullptr;  // tuple of the cells' contents, or nullptr without a closure

    // Neither `__code__` nor a cell's `cell_contents` is reported by any
    // watcher, so both are compared at each use.
    bool unchanged() const noexcept {
        if (PyFunction_GetCode(function) != code) return false;
        PyObject* closure = PyFunction_GetClosure(function);  // borrowed
        if (!cells) return closure == nullptr;
        if (!closure || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != PyTuple_GET_SIZE(cells)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cells); ++i) {
            PyObject* cell = PyTuple_GET_ITEM(closure, i);
            if (!PyCell_Check(cell) || PyCell_GET(cell) != PyTuple_GET_ITEM(cells, i)) return false;
        }
        return true;
    }
};

// A class made by typing.NamedTuple, and what building its tuples directly
// relies on. Calling `cls(*items)` runs type.__call__: the __new__ that the
// class's MRO holds, bound by the staticmethod around it, and object's
// __init__. `p._replace(carddate=d)` is
//     self._make(_map(kwds.pop, field_names, self))
// with `_make` a classmethod around
//     result = tuple_new(cls, iterable); _len(result) != num_fields ...
// Each object whose state the result depends on, and what covers it:
// - the class: its dict, bases, MRO and slots (tp_alloc, tp_init, tp_iter
//   through __iter__ in its dict): the type watcher, for good at the first
//   change. Its metaclass is `type`, which refuses __class__ assignment.
// - the namespace of __new__ (`_tuple_new` is tuple.__new__): the dict
//   watcher. It is the generated function's own dict, backing no object's
//   attributes, so the runtime reports its every change.
// - the function held by the __new__ staticmethod and by the _make
//   classmethod (either can be swapped in place by calling __init__ again):
//   compared at each use.
// - the code of __new__, _replace and _make, and the contents of the
//   closure cells of _replace (`_map`, `field_names`) and _make (`_len`,
//   `num_fields`, `tuple_new`): found equal to those of a class that
//   collections.namedtuple makes for the same fields when the class is
//   learnt, and compared at each use.
// - the defaults of all three: never read, since every parameter is passed
//   (the fields of __new__ and _make's iterable; _replace has none but
//   `self` and **kwds). Nor are the globals of _replace and _make: their
//   code reaches them only on paths that raise, which a tuple of the class
//   with all its fields and a known field name never takes.
// Owned references, kept for the life of the process (plain pointers: a
// static destructor would run after the interpreter is gone).
struct TupleClass {
    const char* name;
    Py_ssize_t fields;
    PyObject* cls = nullptr;
    PyObject* new_method = nullptr;  // the staticmethod in the class's dict
    LearntFunction new_function;
    PyObject* make_method = nullptr;  // the classmethod in the class's dict
    LearntFunction make_function;
    LearntFunction replace_function;
    // Cleared for good when the class or __new__'s namespace is changed.
    bool intact = false;
    bool replace_intact = false;
    bool changed = false;  // a change reported while the class is learnt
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
        if (c->cls == reinterpret_cast<PyObject*>(type)) {
            c->intact = c->replace_intact = false;
            c->changed = true;
        }
    }
    return 0;
}

int on_dict_changed(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    // Every watched dict that is not a namespace of __new__ is the module
    // namespace, whose globals are kept while it is unchanged.
    ++version;
    for (TupleClass* c : {&address_class, &patient_class}) {
        if (c->new_function.function && dict == PyFunction_GetGlobals(c->new_function.function)) {
            c->intact = c->replace_intact = false;
            c->changed = true;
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

// The function a staticmethod hands out, as the class's __new__ lookup gets
// it; nullptr (no error) when it hands out nothing.
Ref static_function(PyObject* method) {
    Ref function = Ref::steal(PyStaticMethod_Type.tp_descr_get(method, nullptr, nullptr));
    if (!function) PyErr_Clear();
    return function;
}

// The function a classmethod binds; nullptr (no error) when it has none.
Ref class_function(PyObject* method) {
    Ref function = Ref::steal(PyObject_GetAttr(method, names.func));
    if (!function) PyErr_Clear();
    return function;
}

// Whether two closure cells hold the same: the very object, or an equal
// field count or tuple of field names.
bool same_content(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!a || !b || Py_TYPE(a) != Py_TYPE(b) || !(PyLong_CheckExact(a) || PyTuple_CheckExact(a))) return false;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

// Fills `learnt` from `function` when it is what the generator makes, as
// `reference` (the same function of a class it made just now) shows: equal
// code (that of __new__ is compiled anew for each class) and cells that hold
// the same. False when it is not.
bool learn_function(LearntFunction& learnt, PyObject* function, PyObject* reference) {
    PyObject* code = PyFunction_GetCode(function);  // borrowed
    const int equal = PyObject_RichCompareBool(code, PyFunction_GetCode(reference), Py_EQ);
    if (equal != 1) {
        if (equal < 0) PyErr_Clear();
        return false;
    }
    PyObject* closure = PyFunction_GetClosure(function);
    PyObject* expected = PyFunction_GetClosure(reference);
    Ref cells;
    if (closure || expected) {
        if (!closure || !expected || !PyTuple_Check(closure) || !PyTuple_Check(expected) ||
            PyTuple_GET_SIZE(closure) != PyTuple_GET_SIZE(expected)) {
            return false;
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(closure);
        cells = Ref::steal(PyTuple_New(n));
        if (!cells) {
            PyErr_Clear();
            return false;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* held = PyCell_GET(PyTuple_GET_ITEM(closure, i));
            if (!same_content(held, PyCell_GET(PyTuple_GET_ITEM(expected, i)))) return false;
            PyTuple_SET_ITEM(cells.get(), i, Py_NewRef(held));
        }
    }
    dizi::assign_field(learnt.function, function);
    dizi::assign_field(learnt.code, code);
    dizi::assign_field(learnt.cells, std::move(cells));
    return true;
}

// collections.namedtuple(name, fields) made now: the generator that
// typing.NamedTuple calls, so its functions are what a class of these
// fields is made with.
Ref reference_class(PyObject* cls, PyObject* fields) {
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    if (!collections) return Ref();
    Ref namedtuple = attribute(collections.get(), "namedtuple");
    if (!namedtuple) return Ref();
    Ref name = attribute(cls, "__name__");
    if (!name) return Ref();
    Ref keyword = dizi::intern("module");
    if (!keyword) return Ref();
    Ref keywords = Ref::steal(PyTuple_Pack(1, keyword.get()));
    if (!keywords) return Ref();
    // Naming the module keeps the generator from looking at the caller's frame.
    PyObject* args[] = {nullptr, name.get(), fields, module_name};
    return Ref::steal(PyObject_Vectorcall(namedtuple.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          keywords.get()));
}

// The function of the staticmethod or classmethod `name` of `cls` (the
// function itself for no `wrapper`), or nullptr without an error when there
// is none of that kind: the class is then always called. `entry` gets what
// the class's dict holds under the name.
Ref held_function(PyObject* cls, const char* name, PyTypeObject* wrapper, Ref* entry_out = nullptr) {
    Ref entry = class_entry(cls, name);
    if (!entry) {
        PyErr_Clear();
        return Ref();
    }
    if (entry_out) *entry_out = entry.copy();
    if (!wrapper) return PyFunction_Check(entry.get()) ? std::move(entry) : Ref();
    if (!Py_IS_TYPE(entry.get(), wrapper)) return Ref();
    Ref function = wrapper == &PyStaticMethod_Type ? static_function(entry.get()) : class_function(entry.get());
    return function && PyFunction_Check(function.get()) ? std::move(function) : Ref();
}

// Which of the shortcuts a class allows.
enum class Shape { error, none, construction, all };

// The shape of `cls`, read after the class is watched.
Shape learn_functions(TupleClass& c, PyObject* cls, PyObject* reference) {
    Ref new_method;
    Ref new_function = held_function(cls, "__new__", &PyStaticMethod_Type, &new_method);
    Ref new_reference = held_function(reference, "__new__", &PyStaticMethod_Type);
    if (!new_function || !new_reference || !learn_function(c.new_function, new_function.get(), new_reference.get())) {
        return Shape::none;
    }
    // Its namespace is watched before `_tuple_new` is read from it.
    PyObject* globals = PyFunction_GetGlobals(new_function.get());  // borrowed
    if (!PyDict_Check(globals) || PyDict_Watch(dict_watcher, globals) < 0) return Shape::error;
    Ref tuple_new = attribute(reinterpret_cast<PyObject*>(&PyTuple_Type), "__new__");
    if (!tuple_new) return Shape::error;
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, "_tuple_new", &found) < 0) return Shape::error;
    Ref bound_new = Ref::steal(found);
    if (bound_new.get() != tuple_new.get()) return Shape::none;
    dizi::assign_field(c.new_method, std::move(new_method));

    Ref make_method;
    Ref replace_function = held_function(cls, "_replace", nullptr);
    Ref replace_reference = held_function(reference, "_replace", nullptr);
    Ref make_function = held_function(cls, "_make", &PyClassMethod_Type, &make_method);
    Ref make_reference = held_function(reference, "_make", &PyClassMethod_Type);
    if (!replace_function || !replace_reference || !make_function || !make_reference ||
        !learn_function(c.replace_function, replace_function.get(), replace_reference.get()) ||
        !learn_function(c.make_function, make_function.get(), make_reference.get())) {
        return Shape::construction;
    }
    dizi::assign_field(c.make_method, std::move(make_method));
    return Shape::all;
}

// True when `cls` has the shape of a class made by typing.NamedTuple with
// `fields` fields whose functions are the generated ones; false (no error)
// for anything else, which is then always called.
bool learn_tuple_class(TupleClass& c, PyObject* cls) {
    dizi::assign_field(c.cls, cls);
    c.intact = c.replace_intact = false;
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return true;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_base != &PyTuple_Type || type->tp_basicsize != PyTuple_Type.tp_basicsize ||
        type->tp_alloc != PyType_GenericAlloc || type->tp_init != PyBaseObject_Type.tp_init ||
        type->tp_iter != PyTuple_Type.tp_iter) {
        return true;
    }
    Ref fields = attribute(cls, "_fields");
    if (!fields) return false;
    if (!PyTuple_CheckExact(fields.get()) || PyTuple_GET_SIZE(fields.get()) != c.fields) return true;
    Ref reference = reference_class(cls, fields.get());
    if (!reference) return false;

    // Watched before its functions are read, so that a change while they are
    // (any comparison may run Python code) is not missed. A version tag makes
    // the next change of the class reach the watcher.
    if (PyType_Watch(type_watcher, cls) < 0) return false;
    if (!PyUnstable_Type_AssignVersionTag(type)) return true;
    c.changed = false;
    const Shape shape = learn_functions(c, cls, reference.get());
    if (shape == Shape::error) return false;
    c.intact = !c.changed && shape != Shape::none;
    c.replace_intact = c.intact && shape == Shape::all;
    return true;
}

bool builds_directly(const TupleClass& c, PyObject* cls) {
    if (!c.intact || cls != c.cls || !c.new_function.unchanged()) return false;
    Ref held = static_function(c.new_method);
    return held.get() == c.new_function.function;
}

bool replaces_directly(const TupleClass& c, PyObject* patient) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(patient));
    // A tuple of the class made some other way may have any length; only
    // one of all the fields is replaced here.
    if (!c.replace_intact || PyTuple_GET_SIZE(patient) != c.fields || !builds_directly(c, cls) ||
        !c.replace_function.unchanged() || !c.make_function.unchanged()) {
        return false;
    }
    Ref held = class_function(c.make_method);
    return held.get() == c.make_function.function;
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
    if (replaces_directly(c, patient)) {
        PyObject* items[7];
        for (Py_ssize_t i = 0; i < c.fields; ++i) items[i] = PyTuple_GET_ITEM(patient, i);
        items[carddate_index] = carddate;
        return build(reinterpret_cast<PyObject*>(Py_TYPE(patient)), items, c.fields);
    }
    Ref replace = Ref::steal(PyObject_GetAttr(patient, names.replace));
    if (!replace) return Ref();
    PyObject* args[] = {nullptr, carddate};
    return Ref::steal(
        PyObject_Vectorcall(replace.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.carddate));
}

Ref CachedGlobal::get(PyObject* globals) {
    if (value_ && globals == globals_ && version_ == version) return Ref::borrow(value_);
    // Stamped before the lookup: a change made while it runs Python code (a
    // key's __eq__ that rebinds the name) then makes the next use look again.
    const std::uint64_t stamp = version;
    PyObject* found = nullptr;
    const int own = PyDict_GetItemRef(globals, name_, &found);
    if (own < 0) return Ref();
    Ref value = own ? Ref::steal(found) : dizi::lookup_builtin(name_);
    // Only a name found in the watched namespace itself is kept; one from
    // the built-ins is looked up each time.
    const bool keep = value && own && watching && globals == module_dict;
    dizi::assign_field(value_, keep ? value.get() : nullptr);
    dizi::assign_field(globals_, keep ? globals : nullptr);
    version_ = stamp;
    return value;
}

}  // namespace kvdt
